#pragma once
// The HID actor: one thread, "hid-actor", that alone owns hidapi, the open board and its
// description. Everything else reaches the board by posting a HidRequest on the actor's
// channel; requests that need an answer carry a one-shot reply channel.
//
// Between requests the actor works on its own: with a board open it reads input reports and
// polls telemetry every half second; with none open it scans for a board every 1.2 s. What it
// sees it reports through HidEvents; it knows nothing of the window or its event names.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/oneshot.hpp"
#include "hid/board_query.hpp"
#include "hid/device_entry.hpp"
#include "hid/hid_api.hpp"
#include "hid/telemetry.hpp"

namespace veltra {

namespace hid_timing {
using namespace std::chrono_literals;
inline constexpr Clock::Duration kRequestWait = 100ms;  // no board open
inline constexpr int kReadTimeoutMs = 10;
inline constexpr Clock::Duration kTelemetryPeriod = 500ms;
inline constexpr Clock::Duration kReconnectPeriod = 1200ms;
inline constexpr Clock::Duration kReopenPause = 50ms;  // after closing a board in Connect
inline constexpr Clock::Duration kFramePause = 2ms;    // between two frames of one Send
inline constexpr std::uint64_t kMaxReadErrors = 5;
// How long destroying the handle waits for the actor to close the board and end.
inline constexpr std::chrono::milliseconds kStopGrace = 2000ms;
}  // namespace hid_timing

// A Send whose remaining frames were dropped for a Connect, Disconnect or Shutdown that came
// while it went out.
inline constexpr std::string_view kSendCutShortText =
    "Send cut short: the connection changed while the text was being sent";

struct HidRequest {
  struct ListDevices {
    OneshotSender<Result<std::vector<HidDeviceEntry>>> reply;
    // Every board attached, also while one is open (by default an open board is listed alone).
    bool all = false;
  };
  struct Connect {
    std::string path;
    OneshotSender<Status> reply;
  };
  struct Disconnect {
    OneshotSender<Status> reply;
    // The user's own disconnect: the reconnection scan leaves every board alone until the board
    // that was open leaves (unplugged, or restarted into update mode) or a Connect comes.
    bool hold = false;
  };
  struct Send {
    std::vector<std::uint8_t> data;
    std::optional<OneshotSender<Status>> reply;  // without one the outcome is discarded
  };
  struct Shutdown {};
  // The board open now, if any (the firmware update's default target).
  struct Connected {
    OneshotSender<std::optional<HidDeviceEntry>> reply;
  };

  // Asks the running board at a USB location one line (the firmware update asks its version):
  // through the open board when it is the one there, else through the board there opened for
  // the question and closed again, so that the connection stays as it is. The actor is busy
  // for at most the question's wait. Fails with "no running board at USB location X" when no
  // board is listed there.
  struct AskBoard {
    std::string location;
    BoardQuestion question;
    OneshotSender<Result<BoardAnswer>> reply;
  };

  std::variant<ListDevices, Connect, Disconnect, Send, Shutdown, Connected, AskBoard> kind;
};

// What the actor talks to: the hidapi adapter and the clock of its waits.
struct HidBackend {
  std::shared_ptr<HidApi> api;
  std::shared_ptr<Clock> clock;
};

// What the actor reports as it works. Each runs on the actor thread, so it must be quick and
// must not wait for the actor; an empty member is skipped.
struct HidEvents {
  // A board was opened (true) or closed (false), by a request, the reconnection scan, too many
  // read errors or the actor's end.
  std::function<void(bool open)> board_open_changed;
  // The text of an input report.
  std::function<void(const std::string& text)> text_received;
  std::function<void(const TelemetrySample& sample)> telemetry;
  // The reconnection scan could not open the board at `path` (the error, reported once per
  // distinct text), or such a board opened or left (nullopt).
  std::function<void(const std::string& path, const std::optional<std::string>& error)> open_error;
};

// The system's hidapi and the machine's monotonic clock.
HidBackend system_hid_backend();

namespace detail {
// Lets the handle wait, for a bounded time, until the actor thread has finished.
struct ActorExit {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  void finish();
  bool wait_for(std::chrono::milliseconds limit);
};
}  // namespace detail

// The managed state that keeps the actor running. Destroying it sets `stop_requested`, posts
// Shutdown, drops the sender and waits up to two seconds for the actor to close an open board
// (reported as closed) and end.
class HidActorHandle {
 public:
  HidActorHandle(Sender<HidRequest> sender, std::shared_ptr<std::atomic<bool>> stop_requested,
                 std::shared_ptr<detail::ActorExit> exit);
  HidActorHandle(HidActorHandle&&) noexcept = default;
  HidActorHandle& operator=(HidActorHandle&&) = delete;
  ~HidActorHandle();

  // Fails with "sending on a closed channel" once the actor has stopped.
  Status post(HidRequest request) const;
  bool stop_requested() const { return stop_requested_->load(); }

 private:
  std::optional<Sender<HidRequest>> sender_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::shared_ptr<detail::ActorExit> exit_;
};

// Creates the channel and `stop_requested` and starts the thread "hid-actor" (2 MiB stack).
// Fails with "Failed to spawn hid-actor thread".
Result<HidActorHandle> spawn_hid_actor(HidBackend backend, HidEvents events);

}  // namespace veltra
