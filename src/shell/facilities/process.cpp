#include "shell/facilities/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "shell/shell.hpp"

extern char** environ;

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

// Run as an AppImage, /proc/self/exe is the copy inside the image's mount, which disappears when
// we exit and would still be the old version after an update: the image file itself restarts us.
std::optional<std::string> appimage_path(const std::filesystem::path& running) {
  const char* image = std::getenv("APPIMAGE");
  const char* mount = std::getenv("APPDIR");
  if (!image || !*image || !mount || !*mount) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(image, error)) return std::nullopt;
  const auto inside = running.lexically_relative(std::filesystem::path(mount));
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return std::string(image);
}

std::string executable_path(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return argv0 ? argv0 : "";
  return appimage_path(path).value_or(path.string());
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
  if (line.words.empty()) return {executable_path(nullptr)};
  return line.words;
}

void restart_application(Shell& shell) {
  restart_pending = true;
  shell.backend().request_exit(0);
}

Status start_replacement_if_requested() {
  if (!restart_pending.exchange(false)) return {};
  std::vector<std::string> words = replacement_command_line();
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  // Signals this process blocked (the headless host waits for them) must reach the new one.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int error = posix_spawn(&child, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail("failed to restart " + words[0] + ": " + std::strerror(error));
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
