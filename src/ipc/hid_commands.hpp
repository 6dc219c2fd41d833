#pragma once
// The device link's face to the shell (src/hid itself knows no shell): the four device
// commands — list_devices, connect_hid, disconnect_hid (asynchronous, awaiting the actor's
// answer) and send_cmd (synchronous, queue only) — and the actor's reports as window events.
#include <cstddef>
#include <optional>

#include "core/task.hpp"
#include "hid/device_entry.hpp"
#include "hid/hid_actor.hpp"
#include "shell/app_handle.hpp"
#include "shell/router.hpp"

namespace veltra {

class Shell;

// The actor's reports as events: "device-status" (bool), "hid-rx-data" (text),
// "telemetry-update" (the sample) and "hid-open-error" {path, error} (error null once the board
// opened or left).
HidEvents hid_events_to(AppHandle app);

// The set-up hook's part: spawns the actor reporting to the shell's events and registers its
// handle as managed state. A handle already registered wins; the new one is discarded, which
// stops the actor just started.
Status start_hid_actor(Shell& shell, HidBackend backend);

// The longest text `send_cmd` takes: far more than any board command line, and at 63 bytes a
// frame 2 ms apart still sent within about half a second.
inline constexpr std::size_t kMaxCommandTextBytes = 16 * 1024;

void register_hid_commands(CommandRouter& router);

// Asks boards through the HID actor of the command's context (HidRequest::AskBoard), blocking
// the calling thread — a blocking worker, never a runtime thread — until the actor answers.
// Fails with "Failed to send to HID actor: …" when no actor runs.
BoardAsker actor_board_asker(const CommandContext& context);

// The USB location of the board the HID actor has open now; nullopt when none is open, no
// actor runs or the platform cannot tell where the board is.
Task<std::optional<std::string>> connected_board_location(CommandContext context);

}  // namespace veltra
