#pragma once
// The firmware update: the commands `flash_firmware_elevated` (image downloaded from a URL) and
// `flash_firmware_file` (image read from a file), and their blocking job, which chooses the one
// board the update goes to, gets the image, checks it (decryption and digest with a nonce, the
// digest alone without one), and hands it to the flasher for that board.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/task.hpp"
#include "firmware/fetch.hpp"
#include "firmware/firmware_key.hpp"
#include "shell/app_handle.hpp"
#include "shell/router.hpp"
#include "uboot/attached.hpp"
#include "uboot/flash.hpp"

namespace veltra {

// The arguments of `flash_firmware_elevated` and `flash_firmware_file`.
struct FirmwareUpdateRequest {
  std::string url;
  std::string nonce;   // hex; empty for an unencrypted image
  std::string sha256;  // hex digest of the plain image; empty: not checked (unencrypted only)
  std::string token;   // bearer token; empty for none
  std::optional<std::string> device;     // USB location of the board to update
  std::optional<std::string> file_path;  // read the image from this file instead of `url`
};

struct FirmwareUpdateOptions {
  FetchOptions fetch;
  // The key encrypted images are decrypted with: the one this build carries.
  std::optional<FirmwareKey> key = build_firmware_key();
};

// What an update reaches the boards through.
struct UpdateDevices {
  Flasher flasher;
  // The boards attached now; blocking. Unset: none can be seen.
  std::function<Result<std::vector<AttachedBoard>>()> attached_boards;
  // The USB location of the board connected over HID; unset: none.
  std::function<Task<std::optional<std::string>>(CommandContext)> connected_location;
};

inline constexpr std::string_view kFlashTaskPrefix = "flash task: ";
inline constexpr std::string_view kDownloadProgressEvent = "fw-download-progress";

// "fw-download-progress" events at most every `interval`: each piece of the body is offered,
// and the one that completes the download is always sent.
class DownloadProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadProgressThrottle(Clock::duration interval = std::chrono::milliseconds(100))
      : interval_(interval) {}
  // Whether a piece that brings the count to `received` at `now` is worth an event.
  bool offer(Clock::time_point now, std::uint64_t received, std::optional<std::uint64_t> total);

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

// {"received": n, "total": n | null}
Json download_progress_payload(std::uint64_t received, std::optional<std::uint64_t> total);

// Target → image (download or file) → checks → flash. The first error ends the update, passed
// on unchanged; nothing reaches a board before the image has passed its checks. `connected`:
// the location of the board connected over HID. Blocks; runs on a blocking worker.
Status run_firmware_update(const AppHandle& app, const FirmwareUpdateRequest& request,
                           const std::optional<std::string>& connected,
                           const UpdateDevices& devices, const FirmwareUpdateOptions& options = {});

// How many firmware commands are running now, each counted until its reply has gone out.
using RunningUpdates = std::shared_ptr<const std::atomic<int>>;

// Adds `flash_firmware_elevated` and `flash_firmware_file` to the command table; the count
// follows their calls.
RunningUpdates register_firmware_commands(CommandRouter& router, UpdateDevices devices,
                                          FirmwareUpdateOptions options = {});

}  // namespace veltra
