#pragma once
// The headless host: the shell without a window, speaking JSON lines.
//
//   stdin:  {"id": 1, "cmd": "list_devices", "args": {}}
//   stdout: {"id": 1, "ok": [...]}  |  {"id": 1, "err": "..."}  |  {"event": "...", "payload": ...}
//
// End of input, SIGINT or SIGTERM end the host as a window close does; while a command runs
// that must not be cut short (a firmware update), the host first waits for it to be answered.
// A signal while it waits ends the host at once.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/channel.hpp"
#include "shell/shell.hpp"

namespace veltra {

// Writes whole JSON lines to a stream, one writer at a time, flushing each.
class JsonLineWriter {
 public:
  explicit JsonLineWriter(std::FILE* out) : out_(out) {}
  void write(const Json& line);

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class HeadlessBackend final : public ShellBackend {
 public:
  // `input` is read line by line until it ends; output goes to `output`.
  HeadlessBackend(std::FILE* input, std::FILE* output);
  ~HeadlessBackend() override;

  std::shared_ptr<EventSink> events() override { return sink_; }
  Status install_menu(const MenuBar&) override { return {}; }
  Result<int> run(Shell& shell) override;
  void request_exit(int code) override;

  // Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later) so that
  // the host receives them as ordinary end-of-run requests. Call first thing in main.
  static void block_termination_signals();

 private:
  struct Inbound {
    enum class Kind { Line, EndOfInput, Signal, Exit } kind;
    std::string line;
    int code = 0;
  };

  HeadlessBackend(std::FILE* input, std::FILE* output,
                  std::pair<Sender<Inbound>, Receiver<Inbound>> channel);
  void handle_line(Shell& shell, const std::string& line);
  // The next inbound message; while ending, nullopt once nothing holds the host any more.
  std::optional<Inbound> next_inbound(Shell& shell, bool ending);
  void start_reader();
  void start_signal_watcher();

  std::FILE* input_;
  std::shared_ptr<JsonLineWriter> writer_;
  std::shared_ptr<EventSink> sink_;
  Sender<Inbound> inbound_sender_;
  Receiver<Inbound> inbound_;
};

}  // namespace veltra
