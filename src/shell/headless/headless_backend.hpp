#pragma once
// The headless host: the shell without a window, speaking JSON lines.
//
//   stdin:  {"id": 1, "cmd": "list_devices", "args": {}}
//   stdout: {"id": 1, "ok": [...]}  |  {"id": 1, "err": "..."}  |  {"event": "...", "payload": ...}
//
// End of input, SIGINT, SIGTERM or SIGHUP end the host as a window close does; while a command
// runs that must not be cut short (a firmware update), the host first waits for it to be
// answered. A SIGINT or SIGTERM while it waits ends the host at once; a hang-up never does (a
// closing terminal may send several). Output goes out through a thread of its own
// (JsonLineWriter): a controller that stops reading holds up nothing, and output that can no
// longer be written (the controller went away) is dropped and stops nothing.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "platform/termination.hpp"
#include "shell/headless/json_line_writer.hpp"
#include "shell/shell.hpp"

namespace veltra {

class HeadlessBackend final : public ShellBackend {
 public:
  // How long the end of the run waits for a controller that does not read what is left of the
  // output: the wait goes on while lines are taken, and ends after this long without one.
  static constexpr std::chrono::milliseconds kOutputStall{10'000};

  // `input` is read line by line until it ends; output goes to `output`.
  HeadlessBackend(std::FILE* input, std::FILE* output);
  // Writes the output that is left (see kOutputStall).
  ~HeadlessBackend() override;

  std::shared_ptr<EventSink> events() override { return sink_; }
  Status install_menu(const MenuBar&) override { return {}; }
  Result<int> run(Shell& shell) override;
  void request_exit(int code) override;

  // Holds SIGINT, SIGTERM and SIGHUP in the calling thread (and the threads it starts later) so
  // that the host receives them as ordinary end-of-run requests, and ignores broken pipes. Call
  // first thing in main.
  static void block_termination_signals();

 private:
  struct Inbound {
    enum class Kind { Line, EndOfInput, Signal, Exit } kind;
    std::string line;
    int code = 0;
    platform::TerminationRequest request = platform::TerminationRequest::Terminate;
  };

  HeadlessBackend(std::FILE* input, std::FILE* output,
                  std::pair<Sender<Inbound>, Receiver<Inbound>> channel);
  void handle_line(Shell& shell, const std::string& line);
  void reply(const Json& id, const CommandResult& result);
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
