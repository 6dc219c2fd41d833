/*
 * Runs a child through fork and execve with three pipes, whose parent ends the object owns until
 * they are closed. Output from stdout collects in a buffer that `read_line` cuts into lines,
 * polling for more until a deadline; stderr is non-blocking and gathered on request. The exit
 * status is stored once collected, because the kernel hands it out a single time, and both `wait`
 * and the destructor go by it.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltra::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps the parent's ends out of the child. Otherwise the child would hold the write
// end of its own stdin and would not see it close. The copies dup2 makes lack the flag, so
// descriptors 0, 1 and 2 survive the exec.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers reach into the strings of `argv_text`, which must not change from here until
  // the exec.
  std::vector<char*> argv;
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child keeps to system calls and signal setup, as the argument and environment arrays were
  // built before the fork. execve does not search PATH, so `program` must be a path. If it fails,
  // the constructor still succeeds and `wait` later reports 127.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The child starts with default signal handling and an empty mask (the SIGPIPE this
    // process ignores would stay ignored across exec).
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has just closed its copies of the child's ends. With a write end left open here,
  // stdout would not report a hang-up when the child exits.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
  // A child that exits early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // A child already collected by `wait` is not signalled, since its pid may belong to another
  // process by now. Otherwise the waitpid after the kill keeps a zombie from staying behind.
  if (!exit_status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void ChildProcess::write_line(const std::string& line) {
  std::string text = line + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  // A write may take only part of the text, so the rest is sent in further rounds. If the child is
  // gone the line is dropped silently.
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t n = ::write(stdin_fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void ChildProcess::close_stdout() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

// False can mean a timeout, an error or the end of the stream; `read_line` tells them apart.
bool ChildProcess::fill_stdout(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return false;
  pollfd fd{stdout_fd_, POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
  if (n <= 0) return false;
  stdout_buffer_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before any polling: if one read brought "a\nb\n", the next call
    // returns "b" at once, even with a zero timeout.
    auto newline = stdout_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!fill_stdout(left)) {
      if (Clock::now() >= deadline) return std::nullopt;
      // stdout closed: nothing more will come.
      pollfd fd{stdout_fd_, POLLIN, 0};
      // A hang-up with data still readable is not the end yet, so the loop goes on until the pipe
      // is drained. A last piece without a newline stays in the buffer and is not returned.
      if (::poll(&fd, 1, 0) > 0 && (fd.revents & POLLHUP) && !(fd.revents & POLLIN)) {
        return std::nullopt;
      }
    }
  }
}

// Returns the whole text since the start on each call, not just what is new. The loop ends when
// the non-blocking read finds nothing more.
std::string ChildProcess::stderr_text() {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    stderr_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
  return stderr_buffer_;
}

void ChildProcess::send_signal(int signal_number) {
  ::kill(pid_, signal_number);
}

bool running_under_wine() {
  return false;
}

// Checks every 5 ms, and at least once even with a zero timeout. It does not read stdout, so a
// child blocked on a full pipe will not end while this waits.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3; a child killed by SIGKILL, signal 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace veltra::testing
