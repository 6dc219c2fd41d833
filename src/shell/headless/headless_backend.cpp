#include "shell/headless/headless_backend.hpp"

#include <chrono>
#include <thread>

#include "config/contract.hpp"
#include "core/log.hpp"
#include "platform/termination.hpp"
#include "shell/run.hpp"

namespace veltra {

namespace {

class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(std::shared_ptr<JsonLineWriter> writer) : writer_(std::move(writer)) {}
  // Telemetry samples and an update's percentages come often, and each one supersedes the
  // last: they are the first lines to go when the controller falls far behind.
  static JsonLineWriter::Kind kind(std::string_view event, const Json& payload) {
    const bool frequent = event == contract::event::telemetry_update ||
                          (event == contract::event::fw_progress && payload.is_object() &&
                           payload.contains("percent"));
    return frequent ? JsonLineWriter::Kind::Frequent : JsonLineWriter::Kind::Event;
  }
  void emit(std::string_view event, const Json& payload) override {
    Json line;
    line["event"] = std::string(event);
    line["payload"] = payload;
    writer_->write(line, kind(event, payload));
  }

 private:
  std::shared_ptr<JsonLineWriter> writer_;
};

Json reply_line(const Json& id, const CommandResult& result) {
  Json line;
  line["id"] = id;
  if (result) {
    line["ok"] = *result;
  } else {
    line["err"] = result.error();
  }
  return line;
}

// Ids come back exactly as they came: strings, and integers that fit 64 bits (larger ones and
// fractions would come back as other numbers and could no longer be paired).
bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer();
}

}  // namespace

HeadlessBackend::HeadlessBackend(std::FILE* input, std::FILE* output)
    : HeadlessBackend(input, output, make_channel<Inbound>()) {}

HeadlessBackend::HeadlessBackend(std::FILE* input, std::FILE* output,
                                 std::pair<Sender<Inbound>, Receiver<Inbound>> channel)
    : input_(input),
      writer_(std::make_shared<JsonLineWriter>(output)),
      sink_(std::make_shared<LineEventSink>(writer_)),
      inbound_sender_(std::move(channel.first)),
      inbound_(std::move(channel.second)) {}

HeadlessBackend::~HeadlessBackend() {
  (void)writer_->finish(kOutputStall);
}

void HeadlessBackend::block_termination_signals() {
  platform::hold_termination_requests();
}

void HeadlessBackend::start_reader() {
  // The reader may stay blocked in a read when the host ends; it is detached and ends with the
  // process.
  std::thread([input = input_, sender = inbound_sender_] {
    std::string line;
    for (;;) {
      int c = std::fgetc(input);
      if (c == EOF) break;
      if (c == '\n') {
        if (!sender.send(Inbound{Inbound::Kind::Line, std::move(line)})) return;
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    if (!line.empty()) (void)sender.send(Inbound{Inbound::Kind::Line, std::move(line)});
    (void)sender.send(Inbound{Inbound::Kind::EndOfInput, {}});
  }).detach();
}

void HeadlessBackend::start_signal_watcher() {
  platform::watch_termination_requests(
      [sender = inbound_sender_](platform::TerminationRequest request) {
        (void)sender.send(Inbound{Inbound::Kind::Signal, {}, 0, request});
      });
}

void HeadlessBackend::request_exit(int code) {
  (void)inbound_sender_.send(Inbound{Inbound::Kind::Exit, {}, code});
}

void HeadlessBackend::reply(const Json& id, const CommandResult& result) {
  writer_->write(reply_line(id, result), JsonLineWriter::Kind::Reply);
}

void HeadlessBackend::handle_line(Shell& shell, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank lines are ignored
  if (!json_nesting_within(line)) {
    reply(nullptr, fail("invalid request: nested deeper than " +
                        std::to_string(kMaxRequestNesting) + " levels"));
    return;
  }
  Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded()) {
    reply(nullptr, fail("invalid request: not a JSON value"));
    return;
  }
  if (!request.is_object()) {
    reply(nullptr, fail("invalid request: expected a JSON object"));
    return;
  }
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  if (!id.is_null() && !valid_id(id)) {
    reply(nullptr, fail("invalid request: `id` must be a string or an integer of at most 64 bits"));
    return;
  }
  // The arguments are moved, never copied: a copy recurses through the whole tree.
  Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
  if (!args.is_object()) {
    reply(id, fail("invalid request: `args` must be an object"));
    return;
  }
  // Commands answer from any thread, also after the backend is gone: the writer outlives it.
  auto answer = [writer = writer_, id](CommandResult result) {
    writer->write(reply_line(id, result), JsonLineWriter::Kind::Reply);
  };
  auto facility = request.find("facility");
  if (facility != request.end()) {
    auto op = request.find("op");
    if (!facility->is_string() || op == request.end() || !op->is_string()) {
      reply(id, fail("invalid request: `facility` and `op` must be strings"));
      return;
    }
    shell.call_facility(facility->get<std::string>(), op->get<std::string>(), std::move(args),
                        std::move(answer));
    return;
  }
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    reply(id, fail("invalid request: `cmd` must be a string"));
    return;
  }
  shell.invoke(cmd->get<std::string>(), std::move(args), std::move(answer));
}

std::optional<HeadlessBackend::Inbound> HeadlessBackend::next_inbound(Shell& shell, bool ending) {
  if (!ending) return inbound_.recv();
  // How often the host looks whether the commands it waits for have been answered.
  constexpr auto kHoldPoll = std::chrono::milliseconds(50);
  while (shell.close_warning()) {
    auto next = inbound_.recv_timeout(kHoldPoll);
    if (auto* inbound = std::get_if<Inbound>(&next)) return std::move(*inbound);
    if (std::get<RecvStatus>(next) == RecvStatus::Disconnected) return std::nullopt;
  }
  return std::nullopt;
}

Result<int> HeadlessBackend::run(Shell& shell) {
  if (auto ready = shell.ready(); !ready) return fail("Failed to setup app: " + ready.error());
  start_signal_watcher();
  start_reader();
  int exit_code = 0;
  bool ending = false;  // end of input or a first signal came: only finishing what runs
  for (;;) {
    auto inbound = next_inbound(shell, ending);
    if (!inbound) break;
    if (inbound->kind == Inbound::Kind::Exit) {
      exit_code = inbound->code;
      break;
    }
    if (inbound->kind == Inbound::Kind::Line) {
      handle_line(shell, inbound->line);
      continue;
    }
    // An interrupt or terminate request while already ending is the user insisting: quit now,
    // even under a running update, which the runtime would otherwise wait for. A hang-up is
    // nobody insisting (a closing terminal sends it more than once): the host goes on waiting.
    if (ending && inbound->kind == Inbound::Kind::Signal) {
      if (inbound->request == platform::TerminationRequest::HangUp) continue;
      if (const std::string work = shell.held_by(); !work.empty()) end_process_now(0, work);
      break;
    }
    if (const std::string work = shell.held_by(); !ending && !work.empty()) {
      log_line(shutdown_wait_line(work));
    }
    ending = true;
  }
  shell.shutdown();
  return exit_code;
}

}  // namespace veltra
