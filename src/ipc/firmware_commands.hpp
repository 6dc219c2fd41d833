#pragma once
// The firmware update's face to the shell (src/firmware itself knows no shell): the
// commands `flash_firmware_elevated` (image downloaded from a URL) and `flash_firmware_file`
// (image read from a file), each running the update procedure on a blocking worker and
// reporting its progress as "fw-download-progress" and "fw-progress" events and its outcome as
// "fw-update-result", just before the reply.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "firmware/update.hpp"
#include "shell/app_handle.hpp"
#include "shell/router.hpp"

namespace veltra {

// What the commands reach the boards through.
struct UpdateDevices {
  Flasher flasher;
  // The boards attached now; blocking. Unset: none can be seen.
  std::function<Result<std::vector<AttachedBoard>>()> attached_boards;
  // The USB location of the board connected over HID; unset: none.
  std::function<Task<std::optional<std::string>>(CommandContext)> connected_location;
  // How an update asks boards over HID, for the command's context; unset: boards are not asked.
  std::function<BoardAsker(const CommandContext&)> board_asker;
  // The clock of the updates' waits for boards (the simulated boards' own with --simulate).
  std::shared_ptr<Clock> clock = machine_clock();
};

inline constexpr std::string_view kFlashTaskPrefix = "flash task: ";

// The update's reports as "fw-download-progress" and "fw-progress" events.
UpdateReports update_reports_to(AppHandle app);

// How many firmware commands are running now, each counted until its reply has gone out.
using RunningUpdates = std::shared_ptr<const std::atomic<int>>;

// Adds `flash_firmware_elevated` and `flash_firmware_file` to the command table; the count
// follows their calls. Their updates share one record of the boards they reset, so that an
// update waits for a board still restarting after the one before.
RunningUpdates register_firmware_commands(CommandRouter& router, UpdateDevices devices,
                                          FirmwareUpdateOptions options = {});

}  // namespace veltra
