// `jlflash console` and `jlflash telemetry`: the HID actor connected to one chosen board, its
// texts and samples handed to the main thread through a queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <thread>
#include <variant>

#include "cli/context.hpp"
#include "cli/hid_boards.hpp"
#include "cli/telemetry_csv.hpp"
#include "hid/report_codec.hpp"

namespace veltra::cli {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kActorAnswerWait = 5s;
// An answer is complete once the board has said nothing more for this long.
constexpr auto kQuietAfterAnswer = 250ms;

struct BoardLost {};
using Received = std::variant<std::string, TelemetrySample, BoardLost>;

// What the actor reports, kept for the main thread. Only reports of the chosen board count:
// those before its connection and after it was lost are dropped (after a loss the actor would
// reconnect to whatever board it finds).
class Inbox {
 public:
  void start_accepting() {
    std::lock_guard lock(mutex_);
    accepting_ = true;
  }
  void put(Received item) {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return;
      if (std::holds_alternative<BoardLost>(item)) accepting_ = false;
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
  }
  // The next item, or nullopt when `deadline` passes first.
  std::optional<Received> take(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    Received item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Received> items_;
  bool accepting_ = false;
};

SteadyClock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// The actor, connected to the board the command line names.
class Session {
 public:
  static Result<std::unique_ptr<Session>> open(Context& context, std::string& board_label,
                                               ExitCode& code) {
    HidApi& api = *context.backends.hid.api;
    auto boards = hid_board_records(api);
    if (!boards) {
      code = ExitCode::Device;
      return fail(boards.error());
    }
    auto chosen = choose_hid_board(*boards, context.invocation.value("--device"));
    if (!chosen) {
      code = ExitCode::NoBoard;
      return fail(chosen.error());
    }
    board_label = chosen->location.value_or(decoded_path(chosen->path));
    auto session = std::unique_ptr<Session>(new Session());
    auto actor = spawn_hid_actor(context.backends.hid, session->events());
    if (!actor) {
      code = ExitCode::Device;
      return fail(actor.error());
    }
    session->actor_.emplace(std::move(*actor));
    if (auto connected = session->connect(decoded_path(chosen->path)); !connected) {
      code = ExitCode::Device;
      return fail(connected.error());
    }
    return session;
  }

  Inbox& inbox() { return *inbox_; }

  Status send(const std::string& command) {
    const std::string line = with_crlf_line_end(command);
    auto [reply, answer] = make_oneshot<Status>();
    HidRequest request{
        HidRequest::Send{std::vector<std::uint8_t>(line.begin(), line.end()), std::move(reply)}};
    return ask(std::move(request), std::move(answer));
  }

 private:
  Session() = default;

  HidEvents events() {
    HidEvents events;
    events.text_received = [inbox = inbox_](const std::string& text) { inbox->put(text); };
    events.telemetry = [inbox = inbox_](const TelemetrySample& sample) { inbox->put(sample); };
    events.board_open_changed = [inbox = inbox_](bool open) {
      if (!open) inbox->put(BoardLost{});
    };
    return events;
  }

  Status connect(const std::string& path) {
    auto [reply, answer] = make_oneshot<Status>();
    auto connected =
        ask(HidRequest{HidRequest::Connect{path, std::move(reply)}}, std::move(answer));
    if (connected) inbox_->start_accepting();
    return connected;
  }

  Status ask(HidRequest request, OneshotReceiver<Status> answer) {
    if (auto posted = actor_->post(std::move(request)); !posted) return posted;
    auto answered = answer.recv_timeout(kActorAnswerWait);
    if (!answered) return fail("the HID link did not answer");
    if (!*answered) return fail(answered->error());
    return **answered;
  }

  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::optional<HidActorHandle> actor_;
};

Result<std::unique_ptr<Session>> open_session(Context& context, ExitCode& code) {
  std::string label;
  auto session = Session::open(context, label, code);
  if (session && context.input_is_terminal && !context.output.json()) {
    context.output.notice("connected to the board at " + label);
  }
  return session;
}

// The board's text with CR LF line ends as plain line ends, without the last one.
std::string answer_text(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Everything the board says in answer to one command: the first text within `timeout`, then
// more until it has been quiet for a moment. nullopt: no answer.
Result<std::optional<std::string>> collect_answer(Inbox& inbox, SteadyClock::duration timeout) {
  std::optional<std::string> answer;
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto item = inbox.take(deadline);
    if (!item) return answer;
    if (std::holds_alternative<BoardLost>(*item)) return fail("the board went away");
    if (const auto* text = std::get_if<std::string>(&*item)) {
      answer = answer.value_or("") + *text;
      deadline = SteadyClock::now() + kQuietAfterAnswer;
    }
  }
}

ExitCode run_commands(Context& context, Session& session, const std::vector<std::string>& commands,
                      SteadyClock::duration timeout) {
  ExitCode code = ExitCode::Ok;
  for (const std::string& command : commands) {
    if (auto sent = session.send(command); !sent) {
      return report_failure(context, ExitCode::Device,
                            "sending '" + command + "': " + sent.error());
    }
    auto answer = collect_answer(session.inbox(), timeout);
    if (!answer) return report_failure(context, ExitCode::Device, answer.error());
    if (!*answer) {
      code = report_failure(context, ExitCode::Device, "no answer to '" + command + "'");
      continue;
    }
    const std::string text = answer_text(**answer);
    if (context.output.json()) {
      context.output.json_line({{"command", command}, {"answer", text}});
    } else {
      context.output.line(text);
    }
  }
  return code;
}

// Lines from standard input are sent as they come; a printer shows whatever the board says.
ExitCode run_interactive(Context& context, Session& session, SteadyClock::duration timeout) {
  std::atomic<bool> lost = false;
  std::jthread printer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto item = session.inbox().take(SteadyClock::now() + 50ms);
      if (!item) continue;
      if (std::holds_alternative<BoardLost>(*item)) {
        lost = true;
        return;
      }
      if (const auto* text = std::get_if<std::string>(&*item)) {
        if (context.output.json()) {
          context.output.json_line({{"text", answer_text(*text)}});
        } else {
          std::string shown = *text;
          std::erase(shown, '\r');
          context.output.raw(shown);
        }
      }
    }
  });
  if (context.input_is_terminal) context.output.notice("type a command and Enter; end with Ctrl+D");
  std::string line;
  while (!lost && std::getline(context.input, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (auto sent = session.send(line); !sent) {
      return report_failure(context, ExitCode::Device, "sending '" + line + "': " + sent.error());
    }
  }
  // The last command's answer may still be on its way.
  const auto until = SteadyClock::now() + std::min<SteadyClock::duration>(timeout, 1s);
  while (!lost && SteadyClock::now() < until)
    std::this_thread::sleep_for(20ms);
  printer.request_stop();
  printer.join();
  if (lost) return report_failure(context, ExitCode::Device, "the board went away");
  return ExitCode::Ok;
}

}  // namespace

ExitCode run_console(Context& context) {
  const double timeout = context.invocation.seconds("--timeout").value_or(2.0);
  ExitCode code = ExitCode::Ok;
  auto session = open_session(context, code);
  if (!session) return report_failure(context, code, session.error());
  const auto commands = context.invocation.all("-c");
  if (!commands.empty()) return run_commands(context, **session, commands, to_duration(timeout));
  return run_interactive(context, **session, to_duration(timeout));
}

ExitCode run_telemetry(Context& context) {
  // No duration, or 0: until interrupted.
  std::optional<SteadyClock::time_point> end;
  if (const double duration = context.invocation.seconds("--duration").value_or(0); duration > 0) {
    end = SteadyClock::now() + to_duration(duration);
  }
  const bool csv = context.invocation.has("--csv");
  ExitCode code = ExitCode::Ok;
  auto session = open_session(context, code);
  if (!session) return report_failure(context, code, session.error());
  // The header comes first, also when no sample follows.
  if (csv) context.output.line(telemetry_csv_header());
  for (;;) {
    const auto deadline = end.value_or(SteadyClock::now() + 1h);
    auto item = (*session)->inbox().take(deadline);
    if (!item) {
      if (end && SteadyClock::now() >= *end) return ExitCode::Ok;
      continue;
    }
    if (std::holds_alternative<BoardLost>(*item)) {
      return report_failure(context, ExitCode::Device, "the board went away");
    }
    const auto* sample = std::get_if<TelemetrySample>(&*item);
    if (!sample) continue;  // texts the board sends meanwhile are not telemetry
    if (csv) {
      context.output.line(telemetry_csv_row(*sample, std::chrono::system_clock::now()));
    } else {
      context.output.json_line(to_json(*sample));
    }
  }
}

}  // namespace veltra::cli
