/*
 * Runs the single thread that talks to hidapi: requests enter through a channel, answers leave
 * through one-shot replies, and whatever the thread notices by itself goes out through the event
 * callbacks. spawn_hid_actor builds the channel, stop flag and exit signal and hands them to both
 * the actor and its handle. The loop alternates between two kinds of pass, one with a board open
 * (serve requests, read, poll telemetry) and one without (wait for a request, scan when due).
 * Board state is touched only on the actor thread and so needs no lock; just the stop flag and the
 * exit signal are shared with the handle. If starting hidapi fails, a reduced loop answers
 * requests with the error instead.
 */
#include "hid/hid_actor.hpp"

#include <array>
#include <map>
#include <span>

#include "config/contract.hpp"
#include "core/log.hpp"
#include "hid/hidapi_system.hpp"
#include "hid/report_codec.hpp"
#include "hid/telemetry.hpp"
#include "platform/thread.hpp"

namespace veltra {

namespace {

constexpr std::size_t kActorStackSize = 2 * 1024 * 1024;

// A reply whose poster went away is simply dropped.
template <typename T>
void answer(OneshotSender<T>& reply, T value) {
  (void)reply.send(std::move(value));
}

// Invariant: whenever open_device_ is set, connected_entry_ is set too, because board_opened and
// close_board change them together. The methods dereference connected_entry_ after testing
// open_device_ alone, so new code must not set one without the other.
class HidActor {
 public:
  HidActor(HidBackend backend, HidEvents events, Receiver<HidRequest> requests,
           std::shared_ptr<std::atomic<bool>> stop_requested)
      : api_(std::move(backend.api)),
        clock_(std::move(backend.clock)),
        events_(std::move(events)),
        requests_(std::move(requests)),
        stop_requested_(std::move(stop_requested)) {}

  void run() {
    // A failed first enumeration counts as a failed start just like a failed init, and neither is
    // tried again during the life of this thread.
    if (auto started = start(); !started) {
      log_line("[HID_ACTOR] Error initializing HidApi: " + started.error());
      degraded_loop(contract::text::hidapi_init_failed(started.error()));
      return;
    }
    // Both timers start now, so the first scan comes one full period (1.2 s) after the start
    // rather than in the first pass.
    last_telemetry_poll_ = last_reconnect_scan_ = clock_->now();
    main_loop();
    // A board still open at the end is closed here and not left to the destructor, so that
    // listeners get board_open_changed(false).
    if (open_device_) close_board();
  }

 private:
  // ---- start, loops and passes ------------------------------------------------------------

  Status start() {
    if (auto initialised = api_->init(); !initialised) return initialised;
    return refresh_device_list();
  }

  void main_loop() {
    for (;;) {
      if (open_device_) {
        pass_with_board();
      } else if (!pass_without_board()) {
        return;
      }
      // The flag is looked at after each pass, so a Shutdown handled in the middle of a pass takes
      // effect when that pass ends.
      if (stop_requested_->load()) return;
    }
  }

  // A request set aside while a long text went out comes first, in its order.
  std::variant<HidRequest, RecvStatus> take_request() {
    // try_recv does not block: with a board open, the read that follows is what paces the loop.
    if (deferred_.empty()) return requests_.try_recv();
    HidRequest request = std::move(deferred_.front());
    deferred_.pop_front();
    return request;
  }

  // Serves every waiting request before one read and, if due, one telemetry poll.
  void pass_with_board() {
    for (;;) {
      auto next = take_request();
      auto* request = std::get_if<HidRequest>(&next);
      if (!request) break;
      handle(*request);
      // A Disconnect or a failed Connect may have closed the board; read_step and telemetry_step
      // dereference open_device_ without a test.
      if (!open_device_) return;
    }
    if (read_step() == PassEnd::Now) return;
    telemetry_step();
  }

  // False when every sender is gone: the actor stops.
  bool pass_without_board() {
    // Set-aside requests are older than anything on the channel, so they are taken first and
    // without the 100 ms wait.
    auto next = deferred_.empty() ? wait_request(hid_timing::kRequestWait) : take_request();
    if (auto* status = std::get_if<RecvStatus>(&next);
        status && *status == RecvStatus::Disconnected) {
      return false;
    }
    if (auto* request = std::get_if<HidRequest>(&next)) {
      handle(*request);
      // Return before the scan check: the scan expects no open board and would replace the one
      // just opened.
      if (open_device_) return true;
    }
    // Checked once per pass, so an idle actor can start a scan up to one request wait late: a wait
    // ending 1190 ms after the last scan leaves it to the next pass, at about 1290 ms.
    if (elapsed_since(last_reconnect_scan_) >= hid_timing::kReconnectPeriod) reconnect_scan();
    return true;
  }

  // Without hidapi every answered request gets the start error.
  void degraded_loop(const std::string& error) {
    for (;;) {
      auto next = wait_request(hid_timing::kRequestWait);
      if (auto* status = std::get_if<RecvStatus>(&next);
          status && *status == RecvStatus::Disconnected) {
        return;  // nobody can post any more; waiting on would only spin
      }
      if (auto* request = std::get_if<HidRequest>(&next)) {
        if (!answer_degraded(*request, error)) return;
      }
      if (stop_requested_->load()) return;
    }
  }

  // False for Shutdown.
  bool answer_degraded(HidRequest& request, const std::string& error) {
    // The reply types are spelled out because fail() and nullopt are not the reply's own type, so
    // answer() could not deduce T from both arguments.
    return std::visit(
        [&](auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, HidRequest::Shutdown>) {
            return false;
          } else if constexpr (std::is_same_v<Kind, HidRequest::Send>) {
            if (kind.reply) answer<Status>(*kind.reply, fail(error));
            return true;
          } else if constexpr (std::is_same_v<Kind, HidRequest::ListDevices>) {
            answer<Result<std::vector<HidDeviceEntry>>>(kind.reply, fail(error));
            return true;
          } else if constexpr (std::is_same_v<Kind, HidRequest::Connected>) {
            // This reply type cannot carry an error, so the caller just hears that no board is
            // open.
            answer<std::optional<HidDeviceEntry>>(kind.reply, std::nullopt);
            return true;
          } else if constexpr (std::is_same_v<Kind, HidRequest::AskBoard>) {
            answer<Result<BoardAnswer>>(kind.reply, fail(error));
            return true;
          } else {
            // What remains is Connect and Disconnect, both answered with a Status. A new request
            // kind with another reply type needs its own branch above.
            answer<Status>(kind.reply, fail(error));
            return true;
          }
        },
        request.kind);
  }

  // Returns a request, Timeout or Disconnected. The clock may call the lambda several times with
  // short slices, so an expired slice only means "not yet".
  std::variant<HidRequest, RecvStatus> wait_request(Clock::Duration timeout) {
    std::optional<std::variant<HidRequest, RecvStatus>> got;
    const bool arrived = clock_->wait_for(timeout, [&](Clock::Duration slice) {
      auto next = requests_.recv_timeout(slice);
      if (auto* status = std::get_if<RecvStatus>(&next); status && *status == RecvStatus::Timeout) {
        return false;
      }
      // Disconnected also ends the wait as an arrival; otherwise the callers could not tell a
      // closed channel from a quiet one.
      got.emplace(std::move(next));
      return true;
    });
    if (!arrived) return RecvStatus::Timeout;
    return std::move(*got);
  }

  Clock::Duration elapsed_since(Clock::TimePoint instant) const { return clock_->now() - instant; }

  void handle(HidRequest& request) {
    std::visit(
        [&](auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, HidRequest::ListDevices>) {
            answer(kind.reply, list_devices(kind.all));
          } else if constexpr (std::is_same_v<Kind, HidRequest::Connect>) {
            answer(kind.reply, connect(kind.path));
          } else if constexpr (std::is_same_v<Kind, HidRequest::Disconnect>) {
            // The board is closed before the reply goes out, so a caller that has its answer can
            // rely on the disconnect being done.
            disconnect(kind.hold);
            answer(kind.reply, Status{});
          } else if constexpr (std::is_same_v<Kind, HidRequest::Send>) {
            Status sent = send(kind.data);
            if (kind.reply) answer(*kind.reply, std::move(sent));
          } else if constexpr (std::is_same_v<Kind, HidRequest::Connected>) {
            answer(kind.reply, open_device_ ? connected_entry_ : std::nullopt);
          } else if constexpr (std::is_same_v<Kind, HidRequest::AskBoard>) {
            answer(kind.reply, ask_board(kind.location, kind.question));
          } else {
            // Only Shutdown is left. It has no reply; the flag ends the loop.
            stop_requested_->store(true);
          }
        },
        request.kind);
  }

  // ---- discovery and connection -----------------------------------------------------------

  Status refresh_device_list() {
    // Cleared first, so a failed enumeration leaves an empty list and not a stale one. Reported
    // open errors are then kept, since nothing shows that their boards have left.
    device_list_.clear();
    auto records = api_->enumerate();
    if (!records) return fail(records.error());
    device_list_ = std::move(*records);
    clear_open_errors_of_departed();
    return {};
  }

  Result<std::vector<HidDeviceEntry>> list_devices(bool all) {
    // With a board open, the plain listing answers from memory without enumerating.
    if (connected_entry_ && !all) return std::vector<HidDeviceEntry>{*connected_entry_};
    if (auto refreshed = refresh_device_list(); !refreshed) {
      return fail(contract::text::hid_refresh_failed(refreshed.error()));
    }
    std::vector<HidDeviceEntry> entries;
    for (const auto& record : device_list_) {
      if (!is_candidate(record)) continue;
      HidDeviceEntry entry = entry_from_record(record, MAKER_MANUFACTURER);
      // Several records may share one path; the first candidate record for a path is the one
      // listed.
      const bool seen = std::ranges::any_of(
          entries, [&](const HidDeviceEntry& kept) { return kept.path == entry.path; });
      if (!seen) entries.push_back(std::move(entry));
    }
    // The open board stays listed even when this enumeration missed it.
    if (connected_entry_ && std::ranges::none_of(entries, [&](const HidDeviceEntry& entry) {
          return entry.path == connected_entry_->path;
        })) {
      entries.insert(entries.begin(), *connected_entry_);
    }
    return entries;
  }

  Status connect(const std::string& path) {
    // Any Connect releases the hold, even one that fails or names the board already open.
    held_path_.reset();
    if (open_device_ && connected_entry_->path == path) return {};
    if (open_device_) {
      close_board();
      clock_->sleep_for(hid_timing::kReopenPause);
    }
    connected_entry_.reset();
    // A std::string can contain a NUL, but a C path ends at it and would name something else. For
    // "ab", NUL, "c" the reported position is 2.
    if (auto nul = path.find('\0'); nul != std::string::npos) {
      return fail("nul byte found in provided data at position: " + std::to_string(nul));
    }
    auto device = api_->open_path(path);
    if (!device) return fail(contract::text::hid_open_failed(device.error()));
    // Looks in the last enumeration without making a new one, so a path that was not in it gets
    // the fallback entry.
    auto known = std::ranges::find_if(device_list_, [&](const HidDeviceRecord& record) {
      return decoded_path(record.path) == path;
    });
    board_opened(std::move(*device), known == device_list_.end()
                                         ? fallback_entry(path)
                                         : entry_from_record(*known, MAKER_MANUFACTURER));
    return {};
  }

  void disconnect(bool hold) {
    // The path must be kept before close_board, which clears connected_entry_. Without an open
    // board there is nothing to hold, and an earlier hold stays as it is.
    if (hold && connected_entry_) held_path_ = connected_entry_->path;
    if (open_device_) close_board();
    connected_entry_.reset();
  }

  // True while the user's disconnect holds: the board they closed is still attached.
  bool reconnection_held() {
    if (!held_path_) return false;
    const bool attached = std::ranges::any_of(device_list_, [&](const HidDeviceRecord& record) {
      return decoded_path(record.path) == *held_path_;
    });
    // Once the held board is gone the hold ends for good, and the scan that noticed it goes on to
    // pick a candidate at once.
    if (!attached) held_path_.reset();
    return attached;
  }

  void reconnect_scan() {
    // Stamped before any early return, so a failing or held scan also waits a full period before
    // the next one.
    last_reconnect_scan_ = clock_->now();
    if (!refresh_device_list()) return;
    if (reconnection_held()) return;
    auto chosen = choose_reconnect_candidate(device_list_);
    if (!chosen) return;
    // Opens the raw bytes, not the decoded text, which may differ where the path is not valid
    // UTF-8. Without a NUL, find gives npos and substr keeps the whole path.
    auto device = api_->open_path(chosen->path.substr(0, chosen->path.find('\0')));
    if (!device) {
      note_open_error(decoded_path(chosen->path), device.error());
      return;
    }
    log_line("[HID_AUTO] Automatically reconnected to JieLi device: " + quoted_path(chosen->path));
    board_opened(std::move(*device), entry_from_record(*chosen, kReconnectManufacturer));
  }

  // Callers make sure that no board is open. The state is complete before the listeners run, and
  // the first telemetry poll falls due 500 ms from here.
  void board_opened(std::unique_ptr<HidDevice> device, HidDeviceEntry entry) {
    open_device_ = std::move(device);
    connected_entry_ = std::move(entry);
    last_telemetry_poll_ = clock_->now();
    clear_open_error(connected_entry_->path);
    notify(events_.board_open_changed, true);
  }

  void close_board() {
    open_device_.reset();  // hid_close
    connected_entry_.reset();
    notify(events_.board_open_changed, false);
  }

  // A board the scan cannot open (typically for lack of permission) would otherwise fail
  // silently every 1.2 s: its text is reported once, and again only when it changes.
  void note_open_error(const std::string& path, const std::string& error) {
    // try_emplace leaves an existing text alone, so kept->second is still the last one reported.
    // Failures "A", "A", "B" for one path therefore cause two events, "A" and "B".
    auto [kept, added] = open_errors_.try_emplace(path, error);
    if (!added && kept->second == error) return;
    kept->second = error;
    notify(events_.open_error, path, std::optional<std::string>(error));
  }

  void clear_open_error(const std::string& path) {
    // Listeners hear of a cleared error only if one had been reported for this path.
    if (open_errors_.erase(path) == 0) return;
    notify(events_.open_error, path, std::optional<std::string>());
  }

  // Boards that failed to open and are no longer attached.
  void clear_open_errors_of_departed() {
    // Paths are copied out first because clear_open_error erases from the map, which would
    // invalidate the iterator of a loop running over it.
    std::vector<std::string> departed;
    for (const auto& [path, error] : open_errors_) {
      const bool attached = std::ranges::any_of(device_list_, [&](const HidDeviceRecord& record) {
        return decoded_path(record.path) == path;
      });
      if (!attached) departed.push_back(path);
    }
    for (const auto& path : departed)
      clear_open_error(path);
  }

  template <typename Callback, typename... Args>
  static void notify(const Callback& callback, Args&&... args) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (callback) callback(std::forward<Args>(args)...);
  }

  // ---- asking a board ----------------------------------------------------------------------

  Result<BoardAnswer> ask_board(const std::string& location, const BoardQuestion& question) {
    // An open board without a known location never matches here, because an empty optional does
    // not equal any string; the question then goes by the device list.
    if (open_device_ && connected_entry_->location == location) {
      // What the board says besides the answer still reaches the listeners.
      auto answer = ask_open_board(*open_device_, question, *clock_, [this](const std::string& t) {
        notify(events_.text_received, t);
      });
      return BoardAnswer{*connected_entry_, std::move(answer)};
    }
    if (auto refreshed = refresh_device_list(); !refreshed) {
      return fail(contract::text::hid_refresh_failed(refreshed.error()));
    }
    // Opened for the question and closed again: the reconnection scan decides what to connect.
    return ask_listed_board(*api_, device_list_, location, question, *clock_);
  }

  // ---- receive and send -------------------------------------------------------------------

  enum class PassEnd { Now, AfterTelemetry };

  PassEnd read_step() {
    auto read = open_device_->read_timeout(input_buffer_, hid_timing::kReadTimeoutMs);
    if (read) {
      read_error_count_ = 0;
      // Nothing arrived within the timeout. This must come before report[0], which needs at least
      // one byte.
      if (*read == 0) return PassEnd::AfterTelemetry;
      const auto report = std::span<const std::uint8_t>(input_buffer_)
                              .first(std::min<std::size_t>(*read, input_buffer_.size()));
      // Such a report ends the pass at once; a telemetry poll that is due waits for a later pass.
      if (report[0] == kDroppedReportId) return PassEnd::Now;
      if (auto text = input_report_text(report)) notify(events_.text_received, *text);
      return PassEnd::AfterTelemetry;
    }
    const std::string error = unicode_lowercase(read.error());
    // A benign error breaks the run of failures just as a successful read does, so only
    // uninterrupted errors add up.
    if (is_benign_read_error(error)) {
      read_error_count_ = 0;
      return PassEnd::AfterTelemetry;
    }
    ++read_error_count_;
    log_line("[HID_RX] Read warning #" + std::to_string(read_error_count_) + ": " + error);
    // With a limit of 5, errors 1 to 4 are only logged and the fifth closes the board. Now is then
    // required, since the telemetry step would find no device.
    if (read_error_count_ < hid_timing::kMaxReadErrors) return PassEnd::AfterTelemetry;
    log_line("[HID_RX] Max consecutive read errors reached. Device disconnected.");
    read_error_count_ = 0;
    close_board();
    return PassEnd::Now;
  }

  Status send(std::span<const std::uint8_t> data) {
    if (!open_device_) return fail("Device not connected");
    const std::size_t frames = frame_count(data.size());
    for (std::size_t index = 0; index < frames; ++index) {
      // The pause lies between frames only: three frames take two pauses, 4 ms in all, and a
      // one-frame text has none.
      if (index > 0) {
        clock_->sleep_for(hid_timing::kFramePause);
        if (serve_between_frames()) return fail(std::string(kSendCutShortText));
      }
      const OutputFrame frame = output_frame(data, index);
      // A failed write drops the remaining frames but leaves the board open; closing on errors is
      // left to read_step.
      if (auto written = open_device_->write(frame); !written) {
        return fail("Write error: " + written.error());
      }
    }
    return {};
  }

  // Between two frames of a text: requests that only read are answered at once; the others
  // wait until the text is out, except those that change or close the board, which cut the
  // text short (true).
  bool serve_between_frames() {
    for (;;) {
      // Reads the channel itself and not take_request, which would hand back the requests set
      // aside below and keep this loop going for ever.
      auto next = requests_.try_recv();
      auto* request = std::get_if<HidRequest>(&next);
      if (!request) return false;
      const bool reads_only = std::holds_alternative<HidRequest::ListDevices>(request->kind) ||
                              std::holds_alternative<HidRequest::Connected>(request->kind);
      if (reads_only) {
        // Runs inside the Send being handled. Neither of these two kinds closes the board, so the
        // next write still has its device.
        handle(*request);
        continue;
      }
      const bool waits = std::holds_alternative<HidRequest::Send>(request->kind) ||
                         std::holds_alternative<HidRequest::AskBoard>(request->kind);
      // The request that cuts the text short also queues at the back. If Send B and then a Connect
      // arrive while A goes out, A fails, B is sent next and the Connect follows.
      deferred_.push_back(std::move(*request));
      if (!waits) return true;
    }
  }

  // ---- telemetry --------------------------------------------------------------------------

  void telemetry_step() {
    if (elapsed_since(last_telemetry_poll_) < hid_timing::kTelemetryPeriod) return;
    // Counted from this poll, not from when it was due: one made 510 ms after the last puts the
    // next at 1010 ms, without catching up. A failed poll also waits a full period.
    last_telemetry_poll_ = clock_->now();
    feature_buffer_.fill(0x00);
    // hidapi expects the wanted report's ID in the first byte; zeroing the rest keeps bytes of the
    // previous report out.
    feature_buffer_[0] = kTelemetryReportId;
    auto got = open_device_->get_feature_report(feature_buffer_);
    if (!got) {
      log_line("[HID_TELEM] Feature report warning: " + got.error());
      return;
    }
    // The reported length is capped at the buffer, so the span cannot reach past it.
    const auto report = std::span<const std::uint8_t>(feature_buffer_)
                            .first(std::min<std::size_t>(*got, feature_buffer_.size()));
    auto sample = decode_telemetry(report);
    if (!sample) return;
    if (sample->cpu_usage_percent > kSpikeThresholdPercent) log_line(spike_line(*sample));
    notify(events_.telemetry, *sample);
  }

  // Members are destroyed in reverse order, so open_device_ goes before the actor gives up its
  // share of the API. Keep api_ declared above it.
  std::shared_ptr<HidApi> api_;
  std::shared_ptr<Clock> clock_;
  HidEvents events_;
  Receiver<HidRequest> requests_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;

  // Result of the last enumeration; empty after a failed one.
  std::vector<HidDeviceRecord> device_list_;
  std::unique_ptr<HidDevice> open_device_;
  std::optional<HidDeviceEntry> connected_entry_;
  std::deque<HidRequest> deferred_;                 // taken off the channel while a text went out
  std::map<std::string, std::string> open_errors_;  // path → last reported open error
  Clock::TimePoint last_telemetry_poll_{};
  Clock::TimePoint last_reconnect_scan_{};
  std::optional<std::string> held_path_;  // see HidRequest::Disconnect::hold
  std::uint64_t read_error_count_ = 0;
  std::array<std::uint8_t, kReportSize> input_buffer_{};
  std::array<std::uint8_t, kFeatureBufferSize> feature_buffer_{};
};

// The actor thread's life: run the loop, then drop the actor and say that it is gone.
void run_actor(std::unique_ptr<HidActor> actor, detail::ActorExit& exit) {
  // An exception leaving a thread function would end the process. Catching it here also makes sure
  // that finish() is reached and the handle need not wait out its limit.
  try {
    actor->run();
  } catch (const std::exception& error) {
    log_line(std::string("[HID_ACTOR] Actor stopped by an error: ") + error.what());
  } catch (...) {
    log_line("[HID_ACTOR] Actor stopped by an unknown error");
  }
  // Dropping the actor closes its receiver: queued requests are discarded unanswered and later
  // posts fail.
  actor.reset();
  // Last, so that whoever waits on it knows that the actor and its device are already destroyed.
  exit.finish();
}

}  // namespace

HidBackend system_hid_backend() {
  return HidBackend{make_system_hid_api(), machine_clock()};
}

void detail::ActorExit::finish() {
  {
    // Set under the lock, so a waiter cannot miss the signal between testing the flag and going to
    // sleep.
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_all();
}

bool detail::ActorExit::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The predicate covers spurious wake-ups and a finish() that came before the wait. False means
  // the limit passed first.
  return done.wait_for(lock, limit, [&] { return finished; });
}

HidActorHandle::HidActorHandle(Sender<HidRequest> sender,
                               std::shared_ptr<std::atomic<bool>> stop_requested,
                               std::shared_ptr<detail::ActorExit> exit)
    : sender_(std::move(sender)),
      stop_requested_(std::move(stop_requested)),
      exit_(std::move(exit)) {}

HidActorHandle::~HidActorHandle() {
  // A move leaves this pointer null, whereas a moved-from optional such as sender_ still counts as
  // filled.
  if (!stop_requested_) return;  // moved from
  stop_requested_->store(true);
  // The flag alone would be seen only at the end of a pass; the message also wakes an idle actor
  // and cuts short a text between two frames.
  if (sender_) (void)sender_->send(HidRequest{HidRequest::Shutdown{}});
  sender_.reset();
  // Bounded: an actor stuck in a long Send must not hold up the end of the process.
  if (exit_) (void)exit_->wait_for(hid_timing::kStopGrace);
}

Status HidActorHandle::post(HidRequest request) const {
  if (!sender_) return fail(kClosedChannelText);
  // Success means that the request was queued, not that it was carried out; the outcome comes
  // through its reply, if it has one.
  return sender_->send(std::move(request));
}

Result<HidActorHandle> spawn_hid_actor(HidBackend backend, HidEvents events) {
  auto [sender, receiver] = make_channel<HidRequest>();
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto exit = std::make_shared<detail::ActorExit>();
  auto actor = std::make_unique<HidActor>(std::move(backend), std::move(events),
                                          std::move(receiver), stop_requested);
  // The lambda owns the actor and a share of the exit signal, so the detached thread can outlive
  // the handle when the bounded wait runs out.
  auto started = platform::start_detached_thread(
      {.name = "hid-actor", .stack_size = kActorStackSize},
      [actor = std::move(actor), exit]() mutable { run_actor(std::move(actor), *exit); });
  if (!started) return fail("Failed to spawn hid-actor thread");
  return HidActorHandle(std::move(sender), std::move(stop_requested), std::move(exit));
}

}  // namespace veltra
