#pragma once
// One simulated board as a real USB device on a Linux gadget controller (docs/kernel-tests.md).
//
// The board's models (sim::Board for the firmware's HID face, sim::SimUbootBoard for the USB
// face and its UBOOT download mode) run unchanged on the machine clock; this program only
// carries bytes between them and FunctionFS:
//  - running its firmware, the board is an HID device (one vendor-defined interface, interrupt
//    IN/OUT with 64-byte reports, the telemetry feature report over GET_REPORT); every other
//    control request — the reboot request among them — goes to the USB face's model;
//  - when the model leaves for its download mode the gadget unbinds and comes back on the same
//    controller as the UBOOT mass-storage device (bulk IN/OUT), so usb-storage binds to it;
//  - after the model's reset, it comes back as the HID device running the new image.
// A control socket takes unplug/replug, fault injection and questions about the models, one
// JSON line per connection (answered {"ok": …} or {"err": "…"}).
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/json.hpp"
#include "sim/board_config.hpp"

namespace veltra::gadget {

struct GadgetOptions {
  std::string udc = "dummy_udc.0";
  std::string control_socket = "/run/veltra-gadget.sock";
  sim::BoardConfig board;
};

// The board the kernel tests use: the simulator's default board with its vendor-defined
// interface only (interface 0 of the gadget), at the controller's first port ("1-1"), whose
// download mode accepts any loader of the right size (the application's build decides which).
sim::BoardConfig kernel_test_board();

class BoardGadget {
 public:
  static Result<std::unique_ptr<BoardGadget>> create(GadgetOptions options);
  ~BoardGadget();
  BoardGadget(const BoardGadget&) = delete;
  BoardGadget& operator=(const BoardGadget&) = delete;

  // Runs until a "quit" request or stop(): keeps the bound gadget in step with the models.
  void run();
  // Safe from a signal handler.
  void stop();

  // One control request; exposed for the program's own checks.
  Json handle_request(const Json& request);

 private:
  struct State;
  explicit BoardGadget(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace veltra::gadget
