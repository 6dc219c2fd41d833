// The child process on Win32: anonymous pipes, a reader thread for each of stdout and stderr
// (a pipe cannot be polled with a timeout), the child in a process group of its own so that a
// console control event reaches it alone.
#include <pthread.h>  // pthread_gethandle: std::thread runs on winpthreads here
#include <windows.h>

#include <csignal>
#include <stdexcept>

#include "platform/windows/win32.hpp"
#include "support/child_process.hpp"

namespace veltra::testing {

namespace {

using platform::windows::quoted_argument;

// What a POSIX pipe holds before its writer waits.
constexpr std::size_t kStdoutHeldAt = 64 * 1024;
using platform::windows::wide;

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quoted_argument(wide(program));
  for (const auto& arg : args)
    line += L" " + quoted_argument(wide(arg));
  return line;
}

// Ours, then the extra entries (a later entry of the same name wins in the child's CRT).
std::wstring environment_block(const std::vector<std::string>& extra_env) {
  std::wstring block;
  if (wchar_t* ours = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = ours; *entry; entry += wcslen(entry) + 1)
      block.append(entry).push_back(L'\0');
    FreeEnvironmentStringsW(ours);
  }
  for (const auto& entry : extra_env)
    block.append(wide(entry)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A pipe whose one end the child inherits.
void make_pipe(HANDLE& read_end, HANDLE& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
  SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
}

void close(void*& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write, true);
  make_pipe(out_read, out_write, false);
  make_pipe(err_read, err_write, false);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION started{};
  std::wstring line = command_line(program, args);
  std::wstring environment = environment_block(extra_env);
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                 environment.data(), nullptr, &startup, &started);
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!ok) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("CreateProcessW failed for " + program);
  }
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  pid_ = static_cast<pid_t>(started.dwProcessId);
  stdin_pipe_ = in_write;
  stdout_reader_.pipe = out_read;
  stdout_reader_.limit = kStdoutHeldAt;
  stderr_reader_.pipe = err_read;
  stdout_reader_.thread = std::thread([this] { read_into(stdout_reader_, stdout_buffer_); });
  stderr_reader_.thread = std::thread([this] { read_into(stderr_reader_, stderr_buffer_); });
}

ChildProcess::~ChildProcess() {
  close_stdin();
  if (!exit_status_ && process_ != nullptr) {
    TerminateProcess(process_, 137);
    WaitForSingleObject(process_, INFINITE);
  }
  stop_reading(stdout_reader_);
  stop_reading(stderr_reader_);
  close(process_);
}

void ChildProcess::read_into(Reader& reader, std::string& buffer) {
  char chunk[65536];
  DWORD got = 0;
  for (;;) {
    {
      // As a POSIX pipe fills, so does this: a test that stops reading holds the child's writes
      // up once this much is waiting (stderr is read on demand there too, but tests only poll
      // it, so it is never held).
      std::unique_lock lock(mutex_);
      arrived_.wait(lock, [&] {
        return reader.limit == 0 || buffer.size() < reader.limit || reader.stopping;
      });
      if (reader.stopping) break;
    }
    if (!ReadFile(reader.pipe, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    std::lock_guard lock(mutex_);
    buffer.append(chunk, got);
    arrived_.notify_all();
  }
  std::lock_guard lock(mutex_);
  reader.ended = true;
  arrived_.notify_all();
}

// Cancels a read under way, so that the child's later writes fail (a reader gone away).
void ChildProcess::stop_reading(Reader& reader) {
  {
    std::lock_guard lock(mutex_);
    reader.stopping = true;
  }
  arrived_.notify_all();
  if (reader.thread.joinable()) {
    HANDLE thread = pthread_gethandle(reader.thread.native_handle());
    while (WaitForSingleObject(thread, 10) == WAIT_TIMEOUT)
      CancelSynchronousIo(thread);
    reader.thread.join();
  }
  close(reader.pipe);
}

void ChildProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  for (std::size_t done = 0; done < text.size() && stdin_pipe_ != nullptr; done += written) {
    if (!WriteFile(stdin_pipe_, text.data() + done, static_cast<DWORD>(text.size() - done),
                   &written, nullptr)) {
      return;
    }
  }
}

void ChildProcess::close_stdin() {
  close(stdin_pipe_);
}

void ChildProcess::close_stdout() {
  stop_reading(stdout_reader_);
  std::lock_guard lock(mutex_);
  stdout_reader_.ended = true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] {
    return stdout_buffer_.find('\n') != std::string::npos || stdout_reader_.ended;
  });
  const auto newline = stdout_buffer_.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = stdout_buffer_.substr(0, newline);
  stdout_buffer_.erase(0, newline + 1);
  arrived_.notify_all();  // room again for a reader held at its limit
  return line;
}

std::string ChildProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_buffer_;
}

void ChildProcess::send_signal(int signal_number) {
  if (signal_number == SIGINT || signal_number == SIGBREAK) {
    // Ctrl+C is off in a new process group; Ctrl+Break reaches it, and the program takes both
    // as an interrupt.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
    return;
  }
  TerminateProcess(process_, 128 + 9);
}

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  exit_status_ = static_cast<int>(code);
  return exit_status_;
}

}  // namespace veltra::testing
