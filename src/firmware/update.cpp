#include "firmware/update.hpp"

#include <utility>

#include "firmware/decrypt.hpp"
#include "firmware/file_source.hpp"
#include "firmware/target.hpp"

namespace veltra {

bool DownloadProgressThrottle::offer(Clock::time_point now, std::uint64_t received,
                                     std::optional<std::uint64_t> total) {
  const bool complete = total && received >= *total;
  if (!complete && last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

namespace {

// The download, reported on the way and once more when the body is complete (also when its
// length was not announced).
Result<ByteBuffer> download(const UpdateReports& reports, const FirmwareUpdateRequest& request,
                            const FetchOptions& options) {
  DownloadProgressThrottle throttle;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> last_sent;
  auto report = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    if (reports.download) reports.download(received, announced);
    last_sent = received;
  };
  auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    total = announced;
    if (throttle.offer(DownloadProgressThrottle::Clock::now(), received, announced)) {
      report(received, announced);
    }
  };
  auto body = fetch_firmware(request.url, request.token, options, progress);
  if (body && last_sent != body->size()) report(body->size(), total);
  return body;
}

Result<UsbTarget> find_target(const FirmwareUpdateRequest& request,
                              const std::optional<std::string>& connected,
                              const UpdateBoards& boards) {
  std::vector<AttachedBoard> attached;
  if (boards.attached_boards) {
    auto found = boards.attached_boards();
    if (!found) return fail(found.error());
    attached = std::move(*found);
  }
  return choose_update_target(request.device, connected, attached);
}

}  // namespace

Json download_progress_payload(std::uint64_t received, std::optional<std::uint64_t> total) {
  Json payload;
  payload["received"] = received;
  payload["total"] = total ? Json(*total) : Json(nullptr);
  return payload;
}

Result<ByteBuffer> fetch_firmware_image(const UpdateReports& reports,
                                        const FirmwareUpdateRequest& request,
                                        const FetchOptions& options) {
  if (request.file_path) return read_firmware_file(*request.file_path);
  return download(reports, request, options);
}

Result<ByteBuffer> check_firmware_image(ByteBuffer& body, const FirmwareUpdateRequest& request,
                                        const std::optional<FirmwareKey>& key) {
  // The raw nonce decides: a nonce of spaces is not empty and goes on to be rejected.
  if (request.nonce.empty()) {
    // An unencrypted image is checked against the digest when one is given.
    if (!request.sha256.empty()) {
      if (auto checked = check_image_digest(body, request.sha256); !checked) {
        return fail(checked.error());
      }
    }
    return std::move(body);
  }
  auto image = decrypt_firmware(body, request.nonce, request.sha256, key);
  // The downloaded body is not needed any more, whatever the outcome: free it before flashing.
  ByteBuffer().swap(body);
  return image;
}

Status run_firmware_update(const UpdateReports& reports, const FirmwareUpdateRequest& request,
                           const std::optional<std::string>& connected, const UpdateBoards& boards,
                           const FirmwareUpdateOptions& options) {
  // The board is chosen first: an unclear choice is refused before the image is fetched.
  auto target = find_target(request, connected, boards);
  if (!target) return fail(target.error());
  auto body = fetch_firmware_image(reports, request, options.fetch);
  if (!body) return fail(std::move(body.error()));
  auto image = check_firmware_image(*body, request, options.key);
  if (!image) return fail(std::move(image.error()));
  return boards.flasher(*image, reports.flash, *target);
}

}  // namespace veltra
