// Single UBOOT commands and their Command Status Wrapper checks, and the write size taken from
// the reply to the chunk-size query, against a board whose answers come from the input
// (fake_usb.hpp). Each command's outcome is compared with what the board sent: success exactly
// when every transfer went through and, when a status was read, the CSW was 13 bytes or more
// with the signature "USBS", the command's tag and status 0.
// Input: commands (opcode, parameters, data phase, whether a status is read), each followed by
// the answers of its transfers.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_usb.hpp"
#include "fuzz_support.hpp"
#include "uboot/flash.hpp"
#include "uboot/transport.hpp"

namespace {

using namespace veltra;

bool is_good_csw(const std::vector<std::uint8_t>& csw, std::uint32_t tag) {
  return csw.size() >= kCswLength && csw[0] == 'U' && csw[1] == 'S' && csw[2] == 'B' &&
         csw[3] == 'S' && csw[4] == static_cast<std::uint8_t>(tag) &&
         csw[5] == static_cast<std::uint8_t>(tag >> 8) &&
         csw[6] == static_cast<std::uint8_t>(tag >> 16) &&
         csw[7] == static_cast<std::uint8_t>(tag >> 24) && csw[12] == 0;
}

void check_write_size(std::span<const std::uint8_t> reply) {
  const std::uint64_t size = write_size_from_reply(reply);
  if (reply.size() < 4) {
    FUZZ_CHECK(size == 512, "a short reply gives the default");
    return;
  }
  const std::uint64_t value = std::uint64_t{reply[0]} << 24 | std::uint64_t{reply[1]} << 16 |
                              std::uint64_t{reply[2]} << 8 | reply[3];
  FUZZ_CHECK(size == (value >= 64 && value <= 4096 ? value : 512), std::to_string(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  check_write_size(std::span(data, std::min<std::size_t>(size, 8)));

  fuzz::FakeBoard board(input, fuzz::BoardSetup{});
  fuzz::FakeUsb usb(board);
  auto device = open_uboot_device(usb);
  FUZZ_CHECK(device.has_value(), device.error());

  for (int commands = 0; commands < 64 && !input.empty(); ++commands) {
    const std::uint16_t opcode = input.u16();
    const auto parameters = input.bytes(input.byte() % 16);
    const std::uint8_t shape = input.byte();
    std::optional<std::span<const std::uint8_t>> data_out;
    std::uint32_t data_in_length = 0;
    if (shape & 1) {
      auto bytes = input.sized_bytes();
      if (!bytes.empty()) data_out = bytes;
    } else if (shape & 2) {
      data_in_length = input.u16() % 2048;
    }
    const bool read_status = shape & 4;

    board.log().clear();
    const std::uint32_t tag_before = device->tag;
    auto result = uboot_command(*device, opcode, parameters, data_out, data_in_length, read_status);
    const auto& log = board.log();

    if (parameters.size() > kMaxCommandParameters) {
      FUZZ_CHECK(!result && log.empty(), "too many parameters are refused before sending");
      FUZZ_CHECK(device->tag == tag_before, "a refused command takes no tag");
      continue;
    }
    FUZZ_CHECK(device->tag == tag_before + 1, "each command takes the next tag");
    const bool all_accepted =
        std::ranges::all_of(log, [](const fuzz::TransferRecord& t) { return t.accepted; });
    const std::size_t expected_transfers =
        1 + (data_out || data_in_length > 0 ? 1 : 0) + (read_status ? 1 : 0);
    if (!all_accepted) {
      FUZZ_CHECK(!result, "a failed transfer fails the command");
      continue;
    }
    FUZZ_CHECK(log.size() == expected_transfers, "one transfer per phase");
    const bool status_good = !read_status || is_good_csw(log.back().received, device->tag);
    FUZZ_CHECK(result.has_value() == status_good,
               result ? std::string("a bad CSW was accepted") : result.error());
    if (!result) continue;
    if (data_in_length > 0) {
      const auto& sent = log[1].received;
      FUZZ_CHECK(*result == sent, "the data phase's bytes come back as received");
      check_write_size(*result);
    } else {
      FUZZ_CHECK(result->empty(), "no data phase, no bytes");
    }
  }
  release_uboot_device(std::move(*device));
  FUZZ_CHECK(board.open_handles == 0, "the handle was closed");
  return 0;
}
