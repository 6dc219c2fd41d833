#pragma once
// The simulator's face to the shell (src/sim itself knows no shell): the `sim_…`
// commands that drive the simulated boards' HID face and the `sim_usb_…` commands that drive
// their USB face, from the headless host and from a window started with --simulate
// (docs/simulator.md), and the backends of --simulate.
#include <memory>

#include "base/result.hpp"
#include "hid/hid_actor.hpp"
#include "sim/board_world.hpp"
#include "sim/usb_world.hpp"
#include "uboot/backend.hpp"

namespace veltra {
class CommandRouter;
}

namespace veltra::sim {

void register_sim_hid_commands(CommandRouter& router, std::shared_ptr<World> world);

// Puts the world's HID face in place of the system's hidapi: registers the `sim_…` commands
// and returns the actor's backend over the world.
HidBackend attach_sim_hid(CommandRouter& router, const std::shared_ptr<World>& world);

// `flasher` serves `sim_usb_flash`, which programs an image given as hex into a board.
void register_sim_usb_commands(CommandRouter& router, std::shared_ptr<SimUsbWorld> usb,
                               Flasher flasher);

// Puts the world's USB faces in place of libusb: registers the `sim_usb_…` commands and returns
// the backend (bus, and the flashing procedure with the simulated board's loader on the
// world's clock).
UbootBackend attach_sim_usb(CommandRouter& router, const std::shared_ptr<World>& world);

}  // namespace veltra::sim
