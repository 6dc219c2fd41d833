// Flashes a 4 MiB image into the simulated board with no simulated latency, on the real clock,
// and compares the wall time with the delays the procedure must make: 500 ms after the reboot
// request (when the board runs its firmware), 600 ms after starting the loader, the one empty
// 50 ms drain read, and 0.5 ms after every block. Target: at most 1.2 times those delays.
// A second run on a stepping clock (every wait takes no time) shows the CPU part of the
// overhead; the rest is how late the system wakes a sleeping thread.
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "sim/usb_board.hpp"
#include "sim/usb_device.hpp"
#include "sim/usb_loader.hpp"
#include "uboot/flash.hpp"

namespace {

using namespace std::chrono;
using namespace veltra;

struct Setup {
  const char* name;
  std::uint32_t write_size;
  bool start_in_uboot;
};

// The wall time of one run on `clock`; nullopt (after a message) when it fails.
std::optional<microseconds> flash_once(const Setup& setup, const std::vector<std::uint8_t>& image,
                                       const std::shared_ptr<Clock>& clock) {
  auto bus = std::make_shared<sim::SimUsbBus>(clock);
  sim::SimUbootBoardConfig config;
  config.write_size = setup.write_size;
  config.start_in_uboot = setup.start_in_uboot;
  config.reenumerate_delay = milliseconds(0);
  auto board = std::make_shared<sim::SimUbootBoard>(config, clock);
  bus->attach(board);

  const auto start = steady_clock::now();
  Status done = flash_via_uboot(image, {}, {*bus, *clock, sim::simulated_loader_image()});
  const auto wall = duration_cast<microseconds>(steady_clock::now() - start);
  if (!done) {
    std::fprintf(stderr, "%s: %s\n", setup.name, done.error().c_str());
    return std::nullopt;
  }
  if (*board->flash_sha256(0, image.size()) != sim::sha256_hex(image)) {
    std::fprintf(stderr, "%s: the flash does not hold the image\n", setup.name);
    return std::nullopt;
  }
  return wall;
}

int run(const Setup& setup, const std::vector<std::uint8_t>& image) {
  const auto blocks = (image.size() + setup.write_size - 1) / setup.write_size;
  const auto mandated =
      (setup.start_in_uboot ? 0us : 500'000us) + 600'000us + 50'000us + blocks * 500us;
  const auto cpu = flash_once(setup, image, std::make_shared<SteppingClock>());
  const auto wall = flash_once(setup, image, machine_clock());
  if (!cpu || !wall) return 1;
  const double ratio = static_cast<double>(wall->count()) / static_cast<double>(mandated.count());
  std::printf(
      "%-34s blocks %5zu  mandated %7.1f ms  wall %7.1f ms  ratio %.3f %-8s (CPU %5.1f ms, "
      "%.1f us/block)\n",
      setup.name, blocks, mandated.count() / 1000.0, wall->count() / 1000.0, ratio,
      ratio <= 1.2 ? "ok" : "OVER 1.2", cpu->count() / 1000.0,
      static_cast<double>(cpu->count()) / static_cast<double>(blocks));
  return ratio <= 1.2 ? 0 : 2;
}

}  // namespace

int main() {
  std::vector<std::uint8_t> image(4u << 20);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  }
  const Setup setups[] = {
      {"4 MiB, 4096-byte blocks, in UBOOT", 4096, true},
      {"4 MiB, 512-byte blocks, in UBOOT", 512, true},
      {"4 MiB, 4096-byte blocks, rebooted", 4096, false},
  };
  int status = 0;
  for (const auto& setup : setups)
    status |= run(setup, image);
  return status;
}
