/*
 * Ends or restarts the application through the backend's request_exit. A restart is split in two:
 * restart_application sets a process-wide flag and asks the event loop to end, and
 * start_replacement_if_requested later consumes the flag and starts the saved command line as a
 * detached process. Unless remember_command_line ran before, the new instance gets no arguments.
 */
#include "shell/facilities/process.hpp"

#include <atomic>
#include <climits>
#include <mutex>

#include "platform/process.hpp"
#include "shell/shell.hpp"

namespace veltra {

namespace {

std::atomic<bool> restart_pending{false};

struct CommandLine {
  std::mutex mutex;
  std::vector<std::string> words;
};

CommandLine& remembered() {
  static CommandLine line;
  return line;
}

std::string executable_path(const char* argv0) {
  // argv[0] may be a bare name or a relative path, so it is only the fallback; with neither source
  // the result is an empty string.
  if (auto file = platform::program_file()) {
    const auto text = file->u8string();  // the words are UTF-8 on every system
    return std::string(text.begin(), text.end());
  }
  return argv0 ? argv0 : "";
}

}  // namespace

void remember_command_line(int argc, char** argv) {
  auto& line = remembered();
  std::lock_guard lock(line.mutex);
  line.words.clear();
  // The executable's path now, before an update may replace the file behind it.
  line.words.push_back(executable_path(argc > 0 ? argv[0] : nullptr));
  for (int i = 1; i < argc; ++i)
    line.words.emplace_back(argv[i]);
}

std::vector<std::string> replacement_command_line() {
  auto& line = remembered();
  std::lock_guard lock(line.mutex);
  // Nothing was recorded, so the executable is looked up now. The list is otherwise never empty,
  // since recording always stores the executable first.
  if (line.words.empty()) return {executable_path(nullptr)};
  return line.words;
}

void restart_application(Shell& shell) {
  // Set before the exit request: the loop may end on another thread at once, and a flag set later
  // could be missed.
  restart_pending = true;
  shell.backend().request_exit(0);
}

Status start_replacement_if_requested() {
  // Reading and clearing in one step lets one request start at most one instance; a failed start
  // is not retried by calling again.
  if (!restart_pending.exchange(false)) return {};
  const std::vector<std::string> words = replacement_command_line();
  if (auto started = platform::start_detached_process(words); !started) {
    return fail("failed to restart " + started.error());
  }
  return {};
}

Result<int> exit_code_argument(const Json& args) {
  auto code = args.is_object() ? args.find("code") : args.end();
  if (!args.is_object() || code == args.end()) {
    return fail("invalid args `code` for command `exit`: command exit missing required key code");
  }
  bool fits = (code->is_number_integer() && code->get<std::int64_t>() >= INT_MIN &&
               code->get<std::int64_t>() <= INT_MAX) ||
              (code->is_number_unsigned() && code->get<std::uint64_t>() <= INT_MAX);
  if (!fits) {
    return fail("invalid args `code` for command `exit`: expected an integer exit code, got " +
                code->dump());
  }
  return static_cast<int>(code->get<std::int64_t>());
}

void ProcessFacility::call(std::string_view operation, Json args, Reply reply) {
  if (operation == "exit") {
    auto code = exit_code_argument(args);
    if (!code) {
      reply(fail(code.error()));
      return;
    }
    // Answer first, because the event loop may end as soon as the exit is requested.
    reply(Json(nullptr));
    shell().backend().request_exit(*code);
  } else if (operation == "restart") {
    reply(Json(nullptr));
    restart_application(shell());
  } else {
    reply(fail("process has no operation " + std::string(operation)));
  }
}

}  // namespace veltra
