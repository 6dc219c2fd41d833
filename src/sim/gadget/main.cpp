// veltra-board-gadget: the simulated board as a real USB device on a Linux gadget controller
// (docs/kernel-tests.md). Runs as root inside the kernel-test guest.
//
//   veltra-board-gadget [--udc dummy_udc.0] [--control /run/veltra-gadget.sock] [--board FILE]
//
// FILE holds a board description as the simulator reads it (docs/simulator.md); without it,
// the kernel tests' board. Ends on SIGTERM, SIGINT or a "quit" request, taking the device off
// the bus.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "sim/gadget/board_gadget.hpp"

namespace {

veltra::gadget::BoardGadget* running = nullptr;

void on_signal(int) {
  if (running) running->stop();
}

veltra::Result<veltra::sim::BoardConfig> read_board(const std::string& path) {
  std::ifstream file(path);
  if (!file) return veltra::fail("cannot read " + path);
  try {
    return veltra::sim::parse_board(veltra::Json::parse(file));
  } catch (const veltra::Json::exception& error) {
    return veltra::fail(path + ": " + error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  veltra::gadget::GadgetOptions options;
  options.board = veltra::gadget::kernel_test_board();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--udc") {
      options.udc = argv[i + 1];
    } else if (flag == "--control") {
      options.control_socket = argv[i + 1];
    } else if (flag == "--board") {
      auto board = read_board(argv[i + 1]);
      if (!board) {
        std::fprintf(stderr, "veltra-board-gadget: %s\n", board.error().c_str());
        return 2;
      }
      options.board = *board;
    } else {
      std::fprintf(stderr, "veltra-board-gadget: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  auto gadget = veltra::gadget::BoardGadget::create(options);
  if (!gadget) {
    std::fprintf(stderr, "veltra-board-gadget: %s\n", gadget.error().c_str());
    return 1;
  }
  running = gadget->get();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  (*gadget)->run();
  running = nullptr;
  // Threads blocked in endpoint I/O are not waited for.
  std::fflush(nullptr);
  std::_Exit(0);
}
