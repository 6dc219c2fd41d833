#pragma once
// The board watcher: one thread that lists every board — running, and in update mode — when
// the system (or the simulated world) says that devices came or went, and reports the set of
// boards whenever it differs from the one reported before. It lists right at the start, and
// reports that first set unless it is empty (no board, no error): before any report the set
// counts as empty. It knows nothing of the window: the set goes to a sink, on the watcher's
// thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "hid/device_entry.hpp"
#include "uboot/attached.hpp"
#include "watch/device_changes.hpp"

namespace veltra {

// Every board attached, as the two list commands list them. A list that failed is empty and
// its error says why.
struct BoardSet {
  std::vector<HidDeviceEntry> running;
  std::optional<std::string> running_error;
  std::vector<UbootDeviceInfo> in_update_mode;
  std::optional<std::string> update_mode_error;

  bool operator==(const BoardSet&) const = default;
};

// How the watcher lists; each runs on the watcher's thread and may block for a bounded time.
struct BoardListing {
  // The running boards, every one (the open board included).
  std::function<Result<std::vector<HidDeviceEntry>>()> running;
  // The boards in update mode; listing opens each briefly.
  std::function<Result<std::vector<UbootDeviceInfo>>()> in_update_mode;
  // False while boards in update mode must not be opened (an update is writing to one): the
  // last list of them stands, and they are listed again once this allows. Empty: always allowed.
  std::function<bool()> may_open_update_mode;
};

using BoardSetSink = std::function<void(const BoardSet&)>;

struct WatchTiming {
  // A burst of notifications (one plug is several kernel events) is one change: it ends when
  // none came for `settle`, or `settle_limit` after its first.
  std::chrono::milliseconds settle{100};
  std::chrono::milliseconds settle_limit{500};
  // How often the watcher asks again whether boards in update mode may be opened, while not.
  std::chrono::milliseconds recheck{500};
  // After the notification source failed, the watcher lists this often instead.
  std::chrono::milliseconds fallback_poll{2000};
};

// The running watcher. Destroying it stops the thread and waits for it: at most the listing
// under way (each list is bounded by its own timeouts).
class BoardWatcher {
 public:
  // Starts the thread "board-watcher", which lists at once. Without `changes` it lists every
  // `fallback_poll`. Fails when no thread can start.
  static Result<BoardWatcher> start(std::shared_ptr<DeviceChanges> changes, BoardListing listing,
                                    BoardSetSink sink, WatchTiming timing = {});

  BoardWatcher(BoardWatcher&&) noexcept;
  BoardWatcher& operator=(BoardWatcher&&) noexcept;
  ~BoardWatcher();

  struct Loop;

 private:
  explicit BoardWatcher(std::shared_ptr<Loop> loop);
  std::shared_ptr<Loop> loop_;  // shared with the thread, which may outlive a moved-from handle
};

}  // namespace veltra
