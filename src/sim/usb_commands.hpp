#pragma once
// The `sim_usb_…` commands that drive the simulated boards' USB face (docs/simulator.md), and
// the UBOOT backend of --simulate.
#include <memory>

#include "sim/board_world.hpp"
#include "sim/usb_world.hpp"
#include "uboot/backend.hpp"

namespace veltra {
class CommandRouter;
}

namespace veltra::sim {

// `flasher` serves `sim_usb_flash`, which programs an image given as hex into a board.
void register_sim_usb_commands(CommandRouter& router, std::shared_ptr<SimUsbWorld> usb,
                               Flasher flasher);

// Puts the world's USB faces in place of libusb: registers the `sim_usb_…` commands and returns
// the backend (bus, and the flashing procedure with the simulated board's loader on the
// world's clock).
UbootBackend attach_sim_usb(CommandRouter& router, const std::shared_ptr<World>& world);

}  // namespace veltra::sim
