// The loopback test server itself, where its sockets behave differently from one system to the
// next: stopping it must end every open connection, whatever its thread is waiting for.
#include "support/http/http_test_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/http/sockets.hpp"

namespace veltra::testing {
namespace {

// Reads until the server ends the connection; the number of bytes received.
std::size_t drain(const sockets::Socket& client) {
  std::size_t total = 0;
  char buffer[65536];
  for (long got; (got = sockets::receive(client, buffer, sizeof buffer)) > 0;)
    total += static_cast<std::size_t>(got);
  return total;
}

TEST(HttpTestServerStopping, CutsConnectionsWhateverTheyWaitFor) {
  // More than the socket buffers of both ends hold: a client that stops reading leaves the
  // server waiting in send().
  const auto body = std::make_shared<const std::string>(64u << 20, 'b');
  const struct {
    const char* client;
    std::string request;
    bool reads_the_start;  // of the answer, before the server stops: it is sending by then
  } cases[] = {
      {"stops reading the answer", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"sends half a request head", "GET /big HTTP/1.1\r\n", false},
      {"sends nothing", "", false},
  };
  for (const auto& c : cases) {
    auto server = std::make_unique<HttpTestServer>([&](const HttpRequest&) {
      HttpResponse response;
      response.head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
      response.body = body;
      return response;
    });
    sockets::Socket client = sockets::tcp_socket();
    ASSERT_TRUE(client && sockets::connect_loopback(client, server->port())) << c.client;
    if (!c.request.empty()) {
      ASSERT_EQ(sockets::send(client, c.request), static_cast<long>(c.request.size())) << c.client;
    }
    char start[16];
    if (c.reads_the_start) {
      ASSERT_GT(sockets::receive(client, start, sizeof start), 0) << c.client;
    }

    server.reset();  // returns only once every connection thread has ended
    EXPECT_LT(drain(client), body->size()) << c.client;
  }
}

}  // namespace
}  // namespace veltra::testing
