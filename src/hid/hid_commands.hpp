#pragma once
// The four device commands: list_devices, connect_hid, disconnect_hid (asynchronous, awaiting
// the actor's answer) and send_cmd (synchronous, queue only).
#include <cstddef>
#include <optional>

#include "core/task.hpp"
#include "hid/device_entry.hpp"
#include "shell/router.hpp"

namespace veltra {

// The longest text `send_cmd` takes: far more than any board command line, and at 63 bytes a
// frame 2 ms apart still sent within about half a second.
inline constexpr std::size_t kMaxCommandTextBytes = 16 * 1024;

void register_hid_commands(CommandRouter& router);

// The USB location of the board the HID actor has open now; nullopt when none is open, no
// actor runs or the platform cannot tell where the board is.
Task<std::optional<std::string>> connected_board_location(CommandContext context);

}  // namespace veltra
