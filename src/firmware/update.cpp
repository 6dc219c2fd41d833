#include "firmware/update.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "config/boards.hpp"
#include "config/contract.hpp"
#include "firmware/decrypt.hpp"
#include "firmware/file_source.hpp"
#include "firmware/target.hpp"

namespace veltra {

void RecentResets::record(const std::string& location, Clock::TimePoint at) {
  std::lock_guard lock(mutex_);
  resets_[location] = at;
}

std::optional<Clock::TimePoint> RecentResets::last_reset(const std::string& location) const {
  std::lock_guard lock(mutex_);
  auto found = resets_.find(location);
  if (found == resets_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> RecentResets::reset_since(Clock::TimePoint since) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> locations;
  for (const auto& [location, at] : resets_) {
    if (at >= since) locations.push_back(location);
  }
  return locations;
}

std::string_view whereabouts_name(BoardWhereabouts whereabouts) {
  switch (whereabouts) {
    case BoardWhereabouts::Untouched:
      return "untouched";
    case BoardWhereabouts::Running:
      return "running";
    case BoardWhereabouts::UpdateMode:
      return "update-mode";
    case BoardWhereabouts::Gone:
      return "gone";
    case BoardWhereabouts::Unknown:
      return "unknown";
  }
  return "unknown";
}

BoardWhereabouts whereabouts_at(std::span<const AttachedBoard> attached,
                                const std::string& location) {
  auto at = std::ranges::find(attached, std::optional(location), &AttachedBoard::location);
  if (at == attached.end()) return BoardWhereabouts::Gone;
  return at->in_update_mode ? BoardWhereabouts::UpdateMode : BoardWhereabouts::Running;
}

Status UpdateOutcome::status() const {
  if (error) return fail(*error);
  return {};
}

Json to_json(const UpdateOutcome& outcome) {
  auto text = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  auto number = [](const std::optional<std::uint64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  Json json = Json::object();
  json["ok"] = outcome.ok();
  json["error"] = text(outcome.error);
  json["device"] = text(outcome.device);
  json["serial_number"] = text(outcome.serial_number);
  json["product"] = text(outcome.product);
  json["board"] = std::string(whereabouts_name(outcome.board));
  json["version_before"] = text(outcome.version_before);
  json["version_after"] = text(outcome.version_after);
  json["flash_capacity"] = number(outcome.flash_capacity);
  json["image_size"] = number(outcome.image_size);
  json["seconds"] = outcome.seconds;
  return json;
}

std::optional<std::uint64_t> flash_capacity_of(const std::optional<AttachedBoard>& board) {
  // In update mode a board shows the generic UBOOT ids, which say nothing of its flash.
  if (!board || board->in_update_mode) return std::nullopt;
  const BoardModel* model = find_board_model(board->vendor_id, board->product_id);
  if (!model) return std::nullopt;
  return model->flash_capacity;
}

Status check_image_for_board(std::uint64_t image_size, std::optional<std::uint64_t> capacity) {
  if (image_size == 0) return fail(contract::text::empty_image);
  if (capacity && image_size > *capacity) {
    return fail(contract::text::image_too_large_for_board(std::to_string(image_size),
                                                          std::to_string(*capacity)));
  }
  return check_image_size(image_size);
}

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

double seconds_between(Clock::TimePoint start, Clock::TimePoint end) {
  const double seconds = std::chrono::duration<double>(end - start).count();
  return std::round(seconds * 1000) / 1000;  // milliseconds are enough
}

// The boards attached now. Where the choice depends on the listing, a board that an update of
// this process reset less than kRestartWait ago and that is not back yet is waited for first
// (the one named; every such board when none is named and none is connected): an update right
// after another would otherwise find no board, or take whichever other board is attached.
Result<std::vector<AttachedBoard>> attached_after_restarts(
    const std::optional<std::string>& requested, const std::optional<std::string>& connected,
    const UpdateBoards& boards) {
  auto listed = boards.attached_boards();
  if (!boards.resets || (!requested && connected)) return listed;
  Clock& clock = *boards.clock;
  while (listed) {
    const auto now = clock.now();
    const auto still_restarting = [&](const std::string& location) {
      if (whereabouts_at(*listed, location) != BoardWhereabouts::Gone) return false;
      const auto reset = boards.resets->last_reset(location);
      return reset && now - *reset < update_timing::kRestartWait;
    };
    const std::vector<std::string> candidates =
        requested ? std::vector<std::string>{*requested}
                  : boards.resets->reset_since(now - update_timing::kRestartWait);
    if (std::ranges::none_of(candidates, still_restarting)) return listed;
    clock.sleep_for(update_timing::kListingPoll);
    listed = boards.attached_boards();
  }
  return listed;
}

Result<UpdateTarget> find_target(const FirmwareUpdateRequest& request,
                                 const std::optional<std::string>& connected,
                                 const UpdateBoards& boards) {
  std::vector<AttachedBoard> attached;
  if (boards.attached_boards) {
    auto found = attached_after_restarts(request.device, connected, boards);
    if (!found) return fail(found.error());
    attached = std::move(*found);
  }
  return choose_update_board(request.device, connected, attached);
}

// Where the board at the update's location is now, by listing only.
BoardWhereabouts locate(const UpdateBoards& boards, const std::optional<std::string>& location) {
  if (!location || !boards.attached_boards) return BoardWhereabouts::Unknown;
  auto listed = boards.attached_boards();
  if (!listed) return BoardWhereabouts::Unknown;
  return whereabouts_at(*listed, *location);
}

// The board's name and serial number as its HID interface lists them, kept once known.
void note_board(UpdateOutcome& outcome, const HidDeviceEntry& board) {
  if (!outcome.product) outcome.product = board.product_string;
  if (!outcome.serial_number) outcome.serial_number = board.serial_number;
}

// A board asked its version: whether it was reached over HID at all, and its answer.
struct VersionAnswer {
  bool reached = false;
  std::optional<std::string> version;
};

VersionAnswer ask_version(UpdateOutcome& outcome, const UpdateBoards& boards,
                          const std::string& location) {
  auto asked = boards.ask_board(location, version_question());
  if (!asked) return {};
  note_board(outcome, asked->board);
  if (!asked->answer) return {true, std::nullopt};
  return {true, version_from_answer(*asked->answer)};
}

// After a successful write: waits until the board runs its firmware again at `location` and
// answers its version, at most kBoardBackWait after its reset; else says where it is.
void wait_for_board_back(UpdateOutcome& outcome, const UpdateBoards& boards,
                         const std::optional<std::string>& location, Clock::TimePoint reset) {
  if (!location || !boards.attached_boards) {
    outcome.board = BoardWhereabouts::Unknown;
    return;
  }
  Clock& clock = *boards.clock;
  const auto deadline = reset + update_timing::kBoardBackWait;
  std::optional<Clock::TimePoint> running_since;
  int unanswered = 0;
  for (;;) {
    const BoardWhereabouts where = locate(boards, location);
    if (where == BoardWhereabouts::Running) {
      if (!boards.ask_board) break;
      if (!running_since) running_since = clock.now();
      const VersionAnswer answer = ask_version(outcome, boards, *location);
      outcome.version_after = answer.version;
      // A board that is reached but gives no version is asked once more, not for the whole
      // wait; one whose HID interface does not show up is given kHidAppearWait.
      if (answer.version || (answer.reached && ++unanswered >= 2)) break;
      if (clock.now() - *running_since >= update_timing::kHidAppearWait) break;
    }
    if (clock.now() >= deadline) {
      outcome.board = where;
      return;
    }
    clock.sleep_for(update_timing::kListingPoll);
  }
  outcome.board = BoardWhereabouts::Running;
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

UpdateOutcome update_board(std::span<const std::uint8_t> image, const UpdateTarget& target,
                           const UpdateReports& reports, const UpdateBoards& boards) {
  Clock& clock = *boards.clock;
  const auto start = clock.now();
  const std::optional<std::string>& location = target.usb.location;
  UpdateOutcome outcome;
  outcome.device = location;
  outcome.image_size = image.size();
  outcome.flash_capacity = flash_capacity_of(target.board);
  auto finish = [&] {
    outcome.seconds = seconds_between(start, clock.now());
    return outcome;
  };
  if (auto fits = check_image_for_board(image.size(), outcome.flash_capacity); !fits) {
    outcome.error = fits.error();
    return finish();
  }
  if (location && target.board && !target.board->in_update_mode && boards.ask_board) {
    outcome.version_before = ask_version(outcome, boards, *location).version;
  }

  // The flasher's first report comes before the reboot request; its last one right after the
  // reset that restarts the board.
  bool touched = false;
  std::optional<Clock::TimePoint> reset;
  const FlashProgressSink progress = [&](const FlashProgress& step) {
    touched = true;
    if (std::holds_alternative<FlashDone>(step)) {
      reset = clock.now();
      if (location && boards.resets) boards.resets->record(*location, *reset);
    }
    if (reports.flash) reports.flash(step);
  };
  if (auto flashed = boards.flasher(image, progress, target.usb); !flashed) {
    outcome.error = flashed.error();
    outcome.board = touched ? locate(boards, location) : BoardWhereabouts::Untouched;
    return finish();
  }
  wait_for_board_back(outcome, boards, location, reset.value_or(clock.now()));
  return finish();
}

UpdateOutcome run_firmware_update(const UpdateReports& reports,
                                  const FirmwareUpdateRequest& request,
                                  const std::optional<std::string>& connected,
                                  const UpdateBoards& boards,
                                  const FirmwareUpdateOptions& options) {
  Clock& clock = *boards.clock;
  const auto start = clock.now();
  UpdateOutcome outcome;
  outcome.device = request.device;
  auto ended = [&](std::string error) {
    outcome.error = std::move(error);
    outcome.seconds = seconds_between(start, clock.now());
    return outcome;
  };
  // The board is chosen first: an unclear choice is refused before the image is fetched.
  auto target = find_target(request, connected, boards);
  if (!target) return ended(std::move(target.error()));
  outcome.device = target->usb.location;
  outcome.flash_capacity = flash_capacity_of(target->board);
  auto body = fetch_firmware_image(reports, request, options.fetch);
  if (!body) return ended(std::move(body.error()));
  auto image = check_firmware_image(*body, request, options.key);
  if (!image) return ended(std::move(image.error()));
  outcome = update_board(*image, *target, reports, boards);
  outcome.seconds = seconds_between(start, clock.now());
  return outcome;
}

}  // namespace veltra
