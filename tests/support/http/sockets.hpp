#pragma once
// The loopback TCP sockets of the test server, the one place where BSD sockets and Winsock 2
// differ. Only this header's source file includes a system socket header, so a test that
// includes refusing_port.hpp does not get <windows.h> with it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace veltra::testing::sockets {

#ifdef _WIN32
using Native = std::uintptr_t;  // SOCKET
#else
using Native = int;
#endif
inline constexpr Native invalid = static_cast<Native>(-1);  // INVALID_SOCKET, or -1

// Owns a socket (on POSIX also any other descriptor, such as a pipe end) and closes it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(Native handle) : handle_(handle) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, invalid);
    }
    return *this;
  }

  Native get() const { return handle_; }
  explicit operator bool() const { return handle_ != invalid; }
  void reset();

 private:
  Native handle_ = invalid;
};

// On POSIX ignores SIGPIPE, so that a client that goes away does not end the test; Windows
// has no such signal.
void ignore_broken_pipes();

// A TCP socket over IPv4 that child processes do not inherit; empty when none can be made. On
// Windows the first call starts Winsock for the rest of the process.
Socket tcp_socket();
// Binds to 127.0.0.1 on a port the system picks, and returns that port.
std::optional<std::uint16_t> bind_loopback(const Socket& socket);
bool listen(const Socket& socket);
// Connects to 127.0.0.1 on `port`; false when that fails.
bool connect_loopback(const Socket& socket, std::uint16_t port);
// The next connection (not inherited by child processes either); empty on failure.
Socket accept(const Socket& listening);

// Both as recv/send: the byte count, 0 at the end of the stream, negative on failure. Sending
// to a peer that went away fails instead of raising a signal.
long receive(const Socket& socket, char* buffer, std::size_t size);
long send(const Socket& socket, std::string_view bytes);
// Ends the sending side after the last byte; the socket is closed after this. Windows resets a
// connection closed with bytes from the peer still unread, and the bytes sent before may then
// never arrive: there it also reads what the peer still sends until it closes.
void finish_sending(const Socket& socket);
void shutdown_both(Native socket);

// Wakes a thread that waits for a connection: a pipe on POSIX, a connected loopback socket
// pair on Windows (WSAPoll takes sockets only).
class Wakeup {
 public:
  Wakeup();  // throws std::runtime_error when it cannot be made
  void signal();
  Native readable() const { return read_end_.get(); }

 private:
  Socket read_end_;
  Socket write_end_;
};

enum class Event { connection, wakeup, none };
// Waits without a time limit until `listening` has a connection to accept or `wakeup` was
// signalled (the wake-up wins when both happened); none when the wait failed.
Event wait(const Socket& listening, const Wakeup& wakeup);

}  // namespace veltra::testing::sockets
