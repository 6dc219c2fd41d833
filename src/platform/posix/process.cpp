#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

extern char** environ;

namespace veltra::platform {

namespace {

// posix_spawn attributes for the life of one start.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

}  // namespace

// As it is when it needs no quoting, else in single quotes.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_-./:=@%+,").contains(c);
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> command_line_words(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Status start_detached_process(std::span<const std::string> command_line) {
  if (command_line.empty()) return fail("no program given");
  // posix_spawn wants pointers to writable characters, so the words are copied; `argv` points into
  // these strings, so `words` must stay unchanged until the spawn returns.
  std::vector<std::string> words(command_line.begin(), command_line.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  // Signals this process holds (the headless host waits for them) must reach the new one.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  // The error number is the return value, not errno. argv[0] is used as a path as it stands, with
  // no search through PATH.
  const int error = posix_spawn(&child, argv[0], nullptr, attributes.get(), argv.data(), environ);
  if (error != 0) return fail(words[0] + ": " + std::strerror(error));
  return {};
}

}  // namespace veltra::platform
