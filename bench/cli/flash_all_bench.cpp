// `jlflash flash --all` with 1, 4 and 8 simulated boards: the boards add no latency of their own
// (they re-enumerate and boot at once) and the procedure's delays are real (500 ms after the
// reboot request, 600 ms after starting the loader, 0.5 ms after every block). Each board is
// written by its own worker, so 8 boards should take about as long as one: the target is at
// most 1.3 times. The medians of a few runs are printed with their ratio to one board.
//
//   cli_flash_all_bench [image KiB (default 1024)] [runs (default 3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "core/clock.hpp"
#include "sim/board_config.hpp"
#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"
#include "sim/usb_world.hpp"

namespace {

using namespace std::chrono;
using namespace veltra;

sim::Scenario scenario_of(std::size_t boards) {
  sim::Scenario scenario;
  for (std::size_t i = 1; i <= boards; ++i) {
    sim::BoardConfig board = sim::default_board();
    board.id = "b" + std::to_string(i);
    board.location = "1-" + std::to_string(i);
    for (auto& interface : board.interfaces)
      interface.record.path += "-" + board.id;
    board.usb = {{"reenumerate_delay_ms", 0}, {"boot_delay_ms", 0}};
    scenario.boards.push_back(std::move(board));
  }
  return scenario;
}

// The wall time of one `flash --all`; nullopt (after a message) when it fails.
std::optional<duration<double>> flash_all(std::size_t boards, const std::string& image_path,
                                          double& cpu_seconds) {
  auto world = sim::make_world(scenario_of(boards), machine_clock());
  if (!world) {
    std::fprintf(stderr, "%s\n", world.error().c_str());
    return std::nullopt;
  }
  auto usb = sim::SimUsbWorld::make(*world);
  // The boards are plugged in before the tool starts: their USB faces (each filling its 8 MiB
  // of simulated flash, about 30 ms) are made by a first listing outside the timing.
  (void)usb->bus()->device_list();
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  cli::Environment environment(out, err, in);
  environment.backends = [&](bool) -> Result<cli::Backends> {
    return cli::Backends{sim::sim_hid_backend(*world), sim::sim_uboot_backend(*usb), usb};
  };
  const std::vector<std::string> args{"flash", "--all", "--file", image_path};
  const auto start = steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  const cli::ExitCode code = cli::run(args, environment);
  const duration<double> wall = steady_clock::now() - start;
  cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  if (code != cli::ExitCode::Ok) {
    std::fprintf(stderr, "%zu boards: exit %d\n%s", boards, cli::to_int(code), err.str().c_str());
    return std::nullopt;
  }
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto image_path = std::filesystem::temp_directory_path() / "cli_flash_all_bench.bin";
  {
    std::string image(kib * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<char>(i * 31 + i / 4093);
    std::ofstream(image_path, std::ios::binary) << image;
  }
  std::printf("flash --all, %zu KiB image, median of %d runs\n", kib, runs);
  double one = 0;
  int status = 0;
  for (std::size_t boards : {1, 4, 8}) {
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int run = 0; run < runs; ++run) {
      double cpu = 0;
      auto wall = flash_all(boards, image_path.string(), cpu);
      cpus.push_back(cpu);
      if (!wall) {
        status = 1;
        break;
      }
      walls.push_back(wall->count());
    }
    if (walls.empty()) continue;
    std::ranges::sort(walls);
    std::ranges::sort(cpus);
    const double median = walls[walls.size() / 2];
    if (boards == 1) one = median;
    std::printf("%zu board%s: %.3f s (%.2f x one board), CPU %.3f s\n", boards,
                boards == 1 ? " " : "s", median, one > 0 ? median / one : 0.0,
                cpus[cpus.size() / 2]);
  }
  std::filesystem::remove(image_path);
  return status;
}
