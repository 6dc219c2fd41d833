// The headless host's request lines, through the real host: one HeadlessBackend runs for the
// whole process on its own thread (started on the first input, so no thread starts per input),
// reading from and writing to in-memory streams. Each input is fed to it as lines, followed by
// a request of ours; once that one is answered, every line of the input has been handled.
// Every output line must be a JSON object, either an event or a reply carrying "ok" or "err",
// and each non-blank input line gets exactly one reply.
//
// The host knows the commands "echo" {text, device?} (the router's string checks) and "args"
// (answers its arguments), and the core facility with its operations granted.
// Input: the lines.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "shell/facilities/core.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/shell.hpp"

namespace {

using namespace veltra;
using namespace std::chrono_literals;

// Bytes passed between the target and the host, with a wait for more.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
};

ssize_t read_stream(void* cookie, char* buffer, size_t size) {
  auto& stream = *static_cast<Stream*>(cookie);
  std::unique_lock lock(stream.mutex);
  stream.changed.wait(lock, [&] { return !stream.bytes.empty(); });
  const std::size_t count = std::min(size, stream.bytes.size());
  stream.bytes.copy(buffer, count);
  stream.bytes.erase(0, count);
  return static_cast<ssize_t>(count);
}

ssize_t write_stream(void* cookie, const char* buffer, size_t size) {
  auto& stream = *static_cast<Stream*>(cookie);
  {
    std::lock_guard lock(stream.mutex);
    stream.bytes.append(buffer, size);
  }
  stream.changed.notify_all();
  return static_cast<ssize_t>(size);
}

CommandResult echo(CommandContext&, const CommandArgs& args) {
  auto text = args.string("text");
  if (!text) return fail(text.error());
  auto device = args.optional_string("device");
  if (!device) return fail(device.error());
  Json answer;
  answer["text"] = *text;
  answer["device"] = *device ? Json(**device) : Json(nullptr);
  return answer;
}

// The running host. Never destroyed: its thread serves the whole process.
struct Host {
  Stream input;
  Stream output;
  bool ended = false;  // the host returned from run(): it must not
};

Host& host() {
  static Host* const running = [] {
    auto* started = new Host;
    cookie_io_functions_t reading{read_stream, nullptr, nullptr, nullptr};
    cookie_io_functions_t writing{nullptr, write_stream, nullptr, nullptr};
    FILE* in = fopencookie(&started->input, "r", reading);
    FILE* out = fopencookie(&started->output, "w", writing);
    FUZZ_CHECK(in && out, "in-memory streams");
    // The host's threads (the runtime's, the host's and those it starts) take SIGINT and
    // SIGTERM as the application does; this thread keeps its mask. A signal to the process now
    // ends the host, and the next input stops with "the host ended".
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, nullptr, &previous);
    HeadlessBackend::block_termination_signals();
    auto* shell = new Shell(std::make_unique<HeadlessBackend>(in, out), 1);
    shell->commands().add_sync("echo", echo);
    shell->commands().add_sync(
        "args",
        [](CommandContext&, const CommandArgs& args) -> CommandResult { return args.json(); });
    PermissionGrants grants;
    for (const char* operation : {"app_info", "window_state", "toggle_maximize", "emit"})
      grants.allow("core", operation);
    shell->set_grants(std::move(grants));
    shell->add_facility(make_core_facility());
    std::thread([started, shell] {
      (void)shell->run();
      std::lock_guard lock(started->output.mutex);
      started->ended = true;
      started->output.changed.notify_all();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
  }();
  return *running;
}

std::size_t non_blank_lines(std::string_view text) {
  std::size_t count = 0;
  for (;;) {
    const std::size_t end = text.find('\n');
    if (text.substr(0, end).find_first_not_of(" \t\r") != std::string_view::npos) ++count;
    if (end == std::string_view::npos) return count;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::int64_t round = 0;
  const std::string_view text = fuzz::as_text(data, size);
  Host& running = host();
  const Json sync_id = "fuzz-sync-" + std::to_string(++round);
  Json sync;
  sync["id"] = sync_id;
  sync["cmd"] = "echo";
  sync["args"] = {{"text", ""}};
  const std::size_t expected = non_blank_lines(text) + 1;

  {
    std::lock_guard lock(running.input.mutex);
    running.input.bytes.append(text);
    running.input.bytes += "\n" + sync.dump() + "\n";
  }
  running.input.changed.notify_all();

  std::size_t replies = 0;
  Json last_reply;
  std::unique_lock lock(running.output.mutex);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (replies < expected) {
    const std::size_t newline = running.output.bytes.find('\n');
    if (newline == std::string::npos) {
      FUZZ_CHECK(!running.ended, "the host ended");
      FUZZ_CHECK(running.output.changed.wait_until(lock, deadline) != std::cv_status::timeout,
                 "no answer within 20 s after " + std::to_string(replies) + " replies of " +
                     std::to_string(expected));
      continue;
    }
    const std::string line = running.output.bytes.substr(0, newline);
    running.output.bytes.erase(0, newline + 1);
    Json parsed = Json::parse(line, nullptr, false);
    FUZZ_CHECK(parsed.is_object(), "not a JSON object: " + line);
    if (parsed.contains("event")) {
      FUZZ_CHECK(parsed["event"].is_string() && parsed.contains("payload") && parsed.size() == 2,
                 line);
      continue;
    }
    FUZZ_CHECK(parsed.size() == 2 && parsed.contains("id") &&
                   (parsed.contains("ok") != parsed.contains("err")),
               line);
    const Json& id = parsed["id"];
    FUZZ_CHECK(id.is_null() || id.is_string() || id.is_number_integer(), line);
    if (parsed.contains("err")) FUZZ_CHECK(parsed["err"].is_string(), line);
    ++replies;
    last_reply = std::move(parsed);
  }
  FUZZ_CHECK(last_reply["id"] == sync_id,
             "a line got more or fewer than one reply: the last was " + last_reply.dump());
  return 0;
}
