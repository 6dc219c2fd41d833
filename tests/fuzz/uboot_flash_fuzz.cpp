// The whole UBOOT flashing procedure against a board whose answers come from the input
// (fake_usb.hpp): finding or rebooting the board, the loader, the write-size query, erasing,
// writing with retries and the reset, on a stepping clock so that no wait takes time.
// Input: the board's set-up, the image length, then the transfers' answers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "fake_usb.hpp"
#include "fuzz_support.hpp"
#include "ipc/uboot_commands.hpp"
#include "uboot/flash.hpp"

namespace {

using namespace veltra;

// Checks the "fw-progress" events as they come: stages, then percentages that never go back
// and never pass 100, and "done" only last.
class ProgressCheck final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    FUZZ_CHECK(event == "fw-progress", std::string(event));
    FUZZ_CHECK(!done_, "an event after done: " + payload.dump());
    if (payload.contains("percent")) {
      const unsigned percent = payload["percent"].get<unsigned>();
      FUZZ_CHECK(percent <= 100 && percent >= last_percent_, payload.dump());
      last_percent_ = percent;
    } else if (payload.contains("done")) {
      FUZZ_CHECK(last_percent_ == 100, "done before the last block was written");
      done_ = true;
    } else {
      FUZZ_CHECK(payload.contains("stage"), payload.dump());
    }
  }
  bool done() const { return done_; }

 private:
  unsigned last_percent_ = 0;
  bool done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> loader(LOADER_IMAGE_SIZE, 0x5A);
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> bytes(2 * 65536);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
  }();

  fuzz::FuzzInput input(data, size);
  fuzz::FakeBoard board(input, fuzz::read_board_setup(input));
  const std::uint8_t options = input.byte();
  const std::size_t length = std::size_t{input.u16()} + ((options & 1) ? 65536 : 0);
  const bool with_loader = options & 2;

  fuzz::FakeUsb usb(board);
  SteppingClock clock;
  auto progress = std::make_shared<ProgressCheck>();
  const FlashEnvironment environment{
      usb, clock, with_loader ? std::span(loader) : std::span<const std::uint8_t>()};
  const Status flashed = flash_via_uboot(std::span(image).first(length),
                                         flash_progress_to(AppHandle(progress)), environment);

  FUZZ_CHECK(flashed.has_value() == progress->done(),
             flashed ? std::string("success without done") : flashed.error());
  FUZZ_CHECK(length > 0 || !flashed, "an empty image is refused");
  FUZZ_CHECK(board.open_handles == 0, "a handle was left open");
  return 0;
}
