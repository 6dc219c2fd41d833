#pragma once
// A loopback TCP port that refuses every connection: bound for as long as the object lives, so
// that no other program takes it meanwhile, and never listening.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/http/sockets.hpp"

namespace veltra::testing {

class RefusingPort {
 public:
  RefusingPort() : socket_(sockets::tcp_socket()) {
    const auto port = socket_ ? sockets::bind_loopback(socket_) : std::nullopt;
    if (!port) throw std::runtime_error("no loopback port could be bound");
    port_ = *port;
  }

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  sockets::Socket socket_;
  std::uint16_t port_ = 0;
};

}  // namespace veltra::testing
