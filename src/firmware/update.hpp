#pragma once
// The firmware update procedure: chooses the one board the update goes to, gets the image
// (downloaded from a URL or read from a file), checks it (decryption and digest with a nonce,
// the digest alone without one), and hands it to the flasher for that board. It reports its
// progress through UpdateReports and knows nothing of windows or commands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "firmware/byte_buffer.hpp"
#include "firmware/fetch.hpp"
#include "firmware/firmware_key.hpp"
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

// What the procedure reaches the boards through.
struct UpdateBoards {
  Flasher flasher;
  // The boards attached now; blocking. Unset: none can be seen.
  std::function<Result<std::vector<AttachedBoard>>()> attached_boards;
};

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

// Target → image (download or file) → checks → flash. The first error ends the update, passed
// on unchanged; nothing reaches a board before the image has passed its checks. `connected`:
// the location of the board connected over HID. Blocks; runs on a blocking worker.
Status run_firmware_update(const UpdateReports& reports, const FirmwareUpdateRequest& request,
                           const std::optional<std::string>& connected, const UpdateBoards& boards,
                           const FirmwareUpdateOptions& options = {});

}  // namespace veltra
