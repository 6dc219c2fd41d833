/*
 * Implements the socket layer twice, once over Winsock and once over POSIX calls, followed by the
 * binding, listening, connecting and waiting code that both share. A server makes a socket with
 * tcp_socket(), binds it, listens, and then alternates wait() and accept(). Failures come back as
 * empty sockets, nullopt, false or negative counts, while a Wakeup that cannot be made throws. The
 * wake-up is a readable handle polled beside the listener, so another thread can end a wait that
 * has no time limit.
 */
#include "support/http/sockets.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <type_traits>

namespace veltra::testing::sockets {

namespace {

// Address and port are stored in network byte order. Port 0 asks the system to choose a free one
// when binding.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

#ifdef _WIN32
// The header spells the handle type without a system header, so this stops the build if the two
// ever differ.
static_assert(std::is_same_v<Native, SOCKET>);

namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  }
  ~Winsock() { WSACleanup(); }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
};

// Clears the inherit flag after the fact, since accept() has no argument for it. An invalid handle
// passes through as an empty Socket.
Socket not_inherited(SOCKET socket) {
  if (socket != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return Socket(socket);
}

// A peer's address and this end's address name the same end point.
bool same_end(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

// The member is emptied as the handle is handed to closesocket(), so a second reset() does
// nothing.
void Socket::reset() {
  if (handle_ != INVALID_SOCKET) closesocket(std::exchange(handle_, INVALID_SOCKET));
}

void ignore_broken_pipes() {}

Socket tcp_socket() {
  // Initialised once, on the first call, even with several threads. Winsock calls fail before this
  // start-up, so a socket has to come from here first.
  static const Winsock started;
  return Socket(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

Socket accept(const Socket& listening) {
  return not_inherited(::accept(listening.get(), nullptr, nullptr));
}

long receive(const Socket& socket, char* buffer, std::size_t size) {
  return ::recv(socket.get(), buffer, static_cast<int>(size), 0);
}

long send(const Socket& socket, std::string_view bytes) {
  return ::send(socket.get(), bytes.data(), static_cast<int>(bytes.size()), 0);
}

void finish_sending(const Socket& socket) {
  ::shutdown(socket.get(), SD_SEND);
  char rest[4096];
  // Ends when the peer closes or the receive fails. A peer that keeps its side open holds the
  // calling thread here until shutdown_both() is used on the socket.
  while (::recv(socket.get(), rest, sizeof rest, 0) > 0) {
  }
}

// A recv() or send() that another thread has already begun does not end on shutdown() here
// (under Wine it went on waiting), so it is cancelled too; one begun later fails at once.
void shutdown_both(Native socket) {
  ::shutdown(socket, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

// One thread can make both ends because the system completes the connection in the listener's
// queue before accept() is called. The temporary listener closes on return.
Wakeup::Wakeup() {
  Socket listening = tcp_socket();
  const auto port = listening ? bind_loopback(listening) : std::nullopt;
  write_end_ = tcp_socket();
  if (!port || !listen(listening) || !write_end_ || !connect_loopback(write_end_, *port))
    throw std::runtime_error("test HTTP server: no loopback socket pair for wake-ups");
  read_end_ = accept(listening);
  // Another program may have connected first: the pair is ours only if its ends match.
  sockaddr_in ours{}, peer{};
  socklen_t ours_length = sizeof ours, peer_length = sizeof peer;
  if (!read_end_ ||
      ::getsockname(write_end_.get(), reinterpret_cast<sockaddr*>(&ours), &ours_length) != 0 ||
      ::getpeername(read_end_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      !same_end(ours, peer))
    throw std::runtime_error("test HTTP server: the wake-up socket pair did not connect");
}

// Nothing here reads the byte again, so the wake-up stays set and every later wait() reports it.
void Wakeup::signal() {
  ::send(write_end_.get(), "x", 1, 0);
}

namespace {

int poll_forever(pollfd* entries, std::size_t count) {
  return WSAPoll(entries, static_cast<ULONG>(count), -1);
}

}  // namespace

#else

void Socket::reset() {
  if (handle_ >= 0) ::close(std::exchange(handle_, invalid));
}

void ignore_broken_pipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

Socket tcp_socket() {
  // Setting close-on-exec at creation leaves no moment in which a child started by another thread
  // could inherit the descriptor.
  return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

Socket accept(const Socket& listening) {
  return Socket(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

long receive(const Socket& socket, char* buffer, std::size_t size) {
  return ::recv(socket.get(), buffer, size, 0);
}

long send(const Socket& socket, std::string_view bytes) {
  return ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void finish_sending(const Socket& socket) {
  ::shutdown(socket.get(), SHUT_WR);
}

void shutdown_both(Native socket) {
  ::shutdown(socket, SHUT_RDWR);
}

Wakeup::Wakeup() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("test HTTP server: no wake-up pipe");
  read_end_ = Socket(ends[0]);
  write_end_ = Socket(ends[1]);
}

void Wakeup::signal() {
  (void)!::write(write_end_.get(), "x", 1);
}

namespace {

int poll_forever(pollfd* entries, std::size_t count) {
  return ::poll(entries, count, -1);
}

}  // namespace

#endif

// The address is used twice: it asks for port 0, then getsockname() overwrites it with the port
// really bound.
std::optional<std::uint16_t> bind_loopback(const Socket& socket) {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;
  return ntohs(address.sin_port);
}

bool listen(const Socket& socket) {
  return ::listen(socket.get(), 64) == 0;
}

bool connect_loopback(const Socket& socket, std::uint16_t port) {
  const sockaddr_in address = loopback(port);
  const socklen_t length = sizeof address;
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

// Any condition on the wake-up handle counts, errors included. A listener error is reported as a
// connection, and accept() then returns an empty socket. A poll interrupted by a signal gives
// none, so callers should simply wait again.
Event wait(const Socket& listening, const Wakeup& wakeup) {
  pollfd entries[2] = {{listening.get(), POLLIN, 0}, {wakeup.readable(), POLLIN, 0}};
  if (poll_forever(entries, 2) < 0) return Event::none;
  return entries[1].revents ? Event::wakeup : Event::connection;
}

}  // namespace veltra::testing::sockets
