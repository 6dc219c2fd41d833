/*
 * Gives the running program's own path, its arguments as UTF-8, a word quoted for the console, and
 * a way to start another program without waiting for it. The system is called through its UTF-16
 * functions, with text converted on the way in and out. The functions share no state, so they need
 * no order.
 */
#include "platform/process.hpp"

#include <windows.h>
// shellapi.h needs windows.h first
#include <shellapi.h>

#include <vector>

#include "platform/windows/win32.hpp"

namespace veltra::platform {

namespace {

// Closes a handle when it goes.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  // A copy would close the same handle twice.
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

 private:
  HANDLE handle_;
};

}  // namespace

std::optional<std::filesystem::path> program_file() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    // A full buffer means the path was cut: a 300-character path fills 260, then fits in 520 and
    // returns 300.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);  // cut short: try again with more room
  }
}

std::string shell_word(std::string_view word) {
  return windows::quoted_command_word(word);
}

std::vector<std::string> command_line_words(int argc, char** argv) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  // The fallback takes argv as the C runtime decoded it, without conversion to UTF-8.
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> line;
  for (int i = 0; i < count; ++i)
    line.push_back(windows::utf8(words[i]));
  // The array and its strings are one block, so a single LocalFree releases both, after the words
  // are copied.
  LocalFree(words);
  return line;
}

Status start_detached_process(std::span<const std::string> command_line) {
  if (command_line.empty()) return fail("no program given");
  const std::wstring program = windows::wide(command_line.front());
  std::wstring text;
  for (const auto& word : command_line) {
    // An empty argument is quoted as "", so text is empty only before the first word.
    if (!text.empty()) text.push_back(L' ');
    text += windows::quoted_argument(windows::wide(word));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // No new process group: that would start the new instance with Ctrl+C ignored.
  if (!CreateProcessW(program.c_str(), text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started)) {
    return fail(command_line.front() + ": " + windows::system_error_text(GetLastError()));
  }
  // Closing these handles does not end the new process; it only gives up our references to it.
  OwnedHandle process(started.hProcess);
  OwnedHandle thread(started.hThread);
  return {};
}

}  // namespace veltra::platform
