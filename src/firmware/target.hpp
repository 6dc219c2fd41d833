#pragma once
// Which board a firmware update goes to. An update touches one board, chosen before anything
// is sent to any board: the one the caller names by its USB location; else the board connected
// over HID; else the only board attached (running or in update mode). Anything else is refused:
// with two boards attached, rebooting "whichever" would put the wrong board at risk.
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "uboot/attached.hpp"
#include "uboot/transport.hpp"

namespace veltra {

// `requested`: the `device` argument; `connected`: the location of the board connected over HID
// (nullopt when none is, or its location is unknown); `attached`: the boards found now.
// With no board attached at all, the update goes to whichever board shows up in update mode
// (the target admits any device); the flashing procedure then waits for one.
//
// Errors: "no board at USB location X (attached: …)" for a location that matches none;
// "more than one board is attached (USB locations …): choose the board to update by its USB
// location" when the choice is not clear.
Result<UsbTarget> choose_update_target(const std::optional<std::string>& requested,
                                       const std::optional<std::string>& connected,
                                       std::span<const AttachedBoard> attached);

// The board an update goes to: what the flasher may touch, and what was attached there when it
// was chosen (its ids tell the model and so the flash capacity).
struct UpdateTarget {
  UsbTarget usb;
  std::optional<AttachedBoard> board;  // nullopt: nothing attached there (yet), or no location
};

// The same choice, with the board found at the chosen location.
Result<UpdateTarget> choose_update_board(const std::optional<std::string>& requested,
                                         const std::optional<std::string>& connected,
                                         std::span<const AttachedBoard> attached);

}  // namespace veltra
