#pragma once
// A child process with pipes on stdin, stdout and stderr, for tests that drive the app binary
// (e.g. the headless host) the way a script or factory station would.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#include "core/json.hpp"

namespace veltra::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; extra environment entries ("NAME=value") are added to ours.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_line(const std::string& line);
  void close_stdin();
  // Stops reading the child's stdout: its writes there fail from now on (a reader gone away).
  void close_stdout();
  // The next stdout line, or nullopt when the timeout passes or stdout ends first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything the child wrote to stderr so far (read without blocking).
  std::string stderr_text();
  // POSIX: the signal. Windows: SIGINT and SIGBREAK are the console's Ctrl+C and Ctrl+Break
  // to the child's process group; other numbers end the child as SIGKILL does.
  void send_signal(int signal_number);
  // Exit status (or 128 + signal), or nullopt if the child did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string stdout_buffer_;
  std::string stderr_buffer_;
  std::optional<int> exit_status_;
#ifdef _WIN32
  // Pipes cannot be polled there: a thread a stream reads it into its buffer.
  struct Reader {
    void* pipe = nullptr;
    std::thread thread;
    std::size_t limit = 0;  // the most kept unread before the reader waits; 0: no limit
    bool stopping = false;
    bool ended = false;
  };
  void read_into(Reader& reader, std::string& buffer);
  void stop_reading(Reader& reader);

  void* process_ = nullptr;
  void* stdin_pipe_ = nullptr;
  std::mutex mutex_;  // the buffers and `ended`, shared with the readers
  std::condition_variable arrived_;
  Reader stdout_reader_;
  Reader stderr_reader_;
#else
  bool fill_stdout(std::chrono::milliseconds timeout);

  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
#endif
};

// Whether this test runs under Wine (never on Linux): Wine cannot do all that Windows does
// (docs/windows.md, "What runs where").
bool running_under_wine();

// Under Wine, whose cfgmgr32 cannot size an empty list of HID interfaces, the host's first
// look for boards fails and it says so in a "boards-changed" event; on Linux and Windows it says
// nothing while no board is there. True for that event under Wine only.
bool is_wine_hid_report(const Json& line);

// A headless host (`veltra-connect --headless …`) with JSON-line helpers.
class HeadlessHost {
 public:
  // `program`: another build of the app (e.g. one carrying a test key); empty: the app.
  explicit HeadlessHost(std::vector<std::string> args = {},
                        const std::vector<std::string>& extra_env = {},
                        const std::string& program = {});

  void send(const Json& request) { child_.write_line(request.dump()); }
  // The next output line parsed as JSON; a discarded value on timeout.
  Json next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request with this id and waits for its reply, keeping any events seen meanwhile
  // in `events()`.
  Json call(const Json& id, const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the next event with this name (events already seen count first).
  std::optional<Json> wait_event(const std::string& name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Json>& events() { return events_; }
  ChildProcess& process() { return child_; }

 private:
  ChildProcess child_;
  std::vector<Json> events_;
};

}  // namespace veltra::testing
