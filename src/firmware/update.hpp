#pragma once
// The firmware update procedure: chooses the one board the update goes to, gets the image
// (downloaded from a URL or read from a file), checks it (decryption and digest with a nonce,
// the digest alone without one), checks that it fits that board, and hands it to the flasher
// for that board; then waits for the board to come back with its new version, or finds where
// it is after a failure. It reports its progress through UpdateReports, ends with an
// UpdateOutcome, and knows nothing of windows or commands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/contract.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "firmware/byte_buffer.hpp"
#include "firmware/fetch.hpp"
#include "firmware/firmware_key.hpp"
#include "firmware/target.hpp"
#include "hid/board_query.hpp"
#include "uboot/attached.hpp"
#include "uboot/flash.hpp"

namespace veltra {

// What an update is asked to do.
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

namespace update_timing {
using namespace std::chrono_literals;
// How long after its reset a board has to come back running its firmware, and how long an
// update named for a location waits for a board that an update of this process reset there.
inline constexpr Clock::Duration kBoardBackWait = 20s;
inline constexpr Clock::Duration kRestartWait = 20s;
// How often the attached boards are listed while waiting.
inline constexpr Clock::Duration kListingPoll = 250ms;
// Once the board runs again on USB, how long its HID interface may take to be listed and asked.
inline constexpr Clock::Duration kHidAppearWait = 5s;
}  // namespace update_timing

// The boards this process reset at the end of an update, by USB location and when; shared by
// every update of the process. Thread-safe.
class RecentResets {
 public:
  void record(const std::string& location, Clock::TimePoint at);
  // When the board at `location` was last reset; nullopt: never.
  std::optional<Clock::TimePoint> last_reset(const std::string& location) const;
  // Every location reset at or after `since`.
  std::vector<std::string> reset_since(Clock::TimePoint since) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::TimePoint> resets_;
};

// What the procedure reaches the boards through.
struct UpdateBoards {
  Flasher flasher;
  // The boards attached now; blocking, nothing opened. Unset: none can be seen.
  std::function<Result<std::vector<AttachedBoard>>()> attached_boards;
  // Asks the running board at a USB location over HID (its name, serial number and version).
  // Unset: boards are not asked.
  BoardAsker ask_board;
  // The clock of the waits for a board and of the outcome's `seconds`.
  std::shared_ptr<Clock> clock = machine_clock();
  // Boards reset by earlier updates of this process; unset: no restarting board is waited for.
  std::shared_ptr<RecentResets> resets;
};

// Where the board of an update is when the update ends, found by listing only.
enum class BoardWhereabouts {
  Untouched,   // the update ended before the reboot request: the board is as it was
  Running,     // running its firmware at the update's location
  UpdateMode,  // in update mode at the update's location
  Gone,        // nothing at the update's location
  Unknown,     // no location to look at (or the boards cannot be listed)
};
// "untouched", "running", "update-mode", "gone", "unknown"
std::string_view whereabouts_name(BoardWhereabouts whereabouts);

// Where the board at `location` is in the listing: Running, UpdateMode or Gone.
BoardWhereabouts whereabouts_at(std::span<const AttachedBoard> attached,
                                const std::string& location);

// What an update came to.
struct UpdateOutcome {
  std::optional<std::string> error;          // the update's error text; nullopt: success
  std::optional<std::string> device;         // USB location the update went to
  std::optional<std::string> serial_number;  // the board's USB serial number, when known
  std::optional<std::string> product;        // the running board's product name, when known
  BoardWhereabouts board = BoardWhereabouts::Untouched;
  std::optional<std::string> version_before;    // its `version` before the update, when asked
  std::optional<std::string> version_after;     // and after it came back
  std::optional<std::uint64_t> flash_capacity;  // nullopt: unknown, the size check was skipped
  std::optional<std::uint64_t> image_size;      // nullopt: no image was had
  double seconds = 0;                           // how long the update took

  bool ok() const { return !error; }
  Status status() const;
};

// {"ok", "error", "device", "serial_number", "product", "board", "version_before",
// "version_after", "flash_capacity", "image_size", "seconds"}, in this order; absent values
// are null.
Json to_json(const UpdateOutcome& outcome);

// The capacity of the target's flash: known for a running board of a model in the board table
// (config/boards.json); nullopt for a board in update mode, of no known model, or none.
std::optional<std::uint64_t> flash_capacity_of(const std::optional<AttachedBoard>& board);

// The checks an image passes before the board is touched, shared by every front end: not
// empty ("empty firmware image"), within the 32-bit flash offsets, and within the board's
// capacity when it is known ("firmware image too large for the board: N bytes, its flash holds
// M bytes").
Status check_image_for_board(std::uint64_t image_size, std::optional<std::uint64_t> capacity);

// Where the procedure reports its progress, on the thread that runs it; members may be empty.
struct UpdateReports {
  // Bytes of the download received so far and the announced length (nullopt: not announced);
  // at most every 100 ms, and always once when the body is complete. Downloads only.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> download;
  // Every step of the flashing.
  FlashProgressSink flash;
};

// Lets through at most one download report per `interval`: each piece of the body is offered,
// and the one that completes the download always passes.
class DownloadProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadProgressThrottle(Clock::duration interval = std::chrono::milliseconds(100))
      : interval_(interval) {}
  // Whether a piece that brings the count to `received` at `now` is worth a report.
  bool offer(Clock::time_point now, std::uint64_t received, std::optional<std::uint64_t> total);

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

// {"received": n, "total": n | null}: a download report as the app and the command-line tool
// show it.
Json download_progress_payload(std::uint64_t received, std::optional<std::uint64_t> total);

// The image as the request names it: downloaded from `url` (reported to `reports.download`) or
// read from `file_path`. Errors are the download's or the file's texts.
Result<ByteBuffer> fetch_firmware_image(const UpdateReports& reports,
                                        const FirmwareUpdateRequest& request,
                                        const FetchOptions& options);

// The checks an image passes before it may reach a board: with a nonce, decryption and the
// digest (`body` is emptied: the plain image is a new buffer); without one, the digest when
// the request names it. Errors are the decryption's and the digest's texts.
Result<ByteBuffer> check_firmware_image(ByteBuffer& body, const FirmwareUpdateRequest& request,
                                        const std::optional<FirmwareKey>& key);

// Everything an update does with its board once the image is had and has passed its checks:
// the checks for this board (check_image_for_board), the board's `version` (when it runs and
// can be asked), the flashing, and then, after success, the wait (bounded, kBoardBackWait from
// the reset) for the board to run again at its location and answer its new version; after a
// failure past the reboot request, where the board is. The outcome's error is the first
// error, unchanged; its `seconds` cover this stage. Blocks; the command-line tool runs one per
// board, each on its own thread.
UpdateOutcome update_board(std::span<const std::uint8_t> image, const UpdateTarget& target,
                           const UpdateReports& reports, const UpdateBoards& boards);

// Target → image (download or file) → checks → update_board. The first error ends the update,
// passed on unchanged; nothing reaches a board before the image has passed its checks. A board
// named by its location that is not attached, but that an update of this process reset there
// less than kRestartWait ago, is waited for (the same for every such board when none is
// named). `connected`: the location of the board connected over HID. Blocks; runs on a
// blocking worker.
UpdateOutcome run_firmware_update(const UpdateReports& reports,
                                  const FirmwareUpdateRequest& request,
                                  const std::optional<std::string>& connected,
                                  const UpdateBoards& boards,
                                  const FirmwareUpdateOptions& options = {});

}  // namespace veltra
