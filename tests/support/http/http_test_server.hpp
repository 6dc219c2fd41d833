#pragma once
// A small HTTP/1.1 server on the loopback interface for tests that need a real server: it
// records every request as received and answers with exactly the bytes a test scripts,
// including answers no well-behaved server would give (a custom reason phrase, a body that
// trickles or stops half-way). Optionally speaks TLS with a certificate made at test time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  // Every value of the header with this name (names compare without regard to case).
  std::vector<std::string> values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  std::string head;                         // status line and header lines, blank line included
  std::shared_ptr<const std::string> body;  // may be null
  std::chrono::milliseconds head_delay{0};  // wait before sending anything
  std::size_t chunk_size = 0;               // body piece size; 0: all at once
  std::chrono::milliseconds chunk_interval{0};
  std::optional<std::size_t> cut_after;  // close the connection after this many body bytes

  // "HTTP/1.1 <code> <reason>" with Content-Length and the extra headers.
  static HttpResponse status(int code, std::string_view reason, std::string body = {},
                             const std::vector<std::pair<std::string, std::string>>& headers = {});
  static HttpResponse redirect(int code, std::string_view location);
};

// A certificate with its private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;

  // A fresh self-signed P-256 (on Windows: RSA) certificate for the given subject alternative
  // names, valid for an hour. The default names serve both url() and url_by_name().
  static TlsIdentity self_signed(const std::string& names = "IP:127.0.0.1,DNS:localhost");
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpTestServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpTestServer();  // stops serving; open connections are cut
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS); `host` may name another loopback name.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  // "https://localhost:<port><path>" (http without TLS). For TLS on Windows: Schannel under
  // Wine matches the name against the certificate's DNS names only, never its IP addresses.
  std::string url_by_name(std::string_view path = "/") const;
  std::vector<HttpRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace veltra::testing
