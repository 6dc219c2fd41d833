#pragma once
// The app's one HTTP client. Every download (firmware images, the updater's manifest and
// installers) is a GET through it; what differs between them is a ClientPolicy, set by the
// caller, and the sink the body goes to. Built on libcurl, which is initialised once for the
// process, here; redirects are followed here one by one, with the URL rules of net/http_url.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "net/body_sink.hpp"
#include "net/http_url.hpp"

namespace veltra::net {

enum class Schemes { HttpAndHttps, HttpsOnly };

// The oldest TLS version a server may speak; Default leaves it to libcurl.
enum class TlsVersion { Default, Tls1_2, Tls1_3 };

// A transfer slower than `bytes_per_second` for the whole `window` has stalled.
struct LowSpeedLimit {
  long bytes_per_second = 1;
  std::chrono::seconds window{60};
};

// Certificates to trust instead of the system's store: PEM text, or a PEM file.
struct PemText {
  std::string pem;
};
using TrustedCertificates = std::variant<std::monostate, PemText, std::filesystem::path>;

struct ClientPolicy {
  // Holds for the first URL and for every redirect target.
  Schemes schemes = Schemes::HttpAndHttps;
  // Redirects followed in a row; one more redirect response fails the request.
  int max_redirects = 10;
  // Basic credentials from the URL and the bearer token go only to the origin they were given
  // for; false sends them on to wherever redirects lead.
  bool drop_authorization_on_origin_change = true;
  // From sending the first request to the head of the final response, redirects included.
  std::optional<std::chrono::milliseconds> head_timeout;
  // From the start of the final body to its end.
  std::optional<std::chrono::milliseconds> body_timeout;
  // Each connection's set-up, TLS handshake included.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<LowSpeedLimit> low_speed;
  TlsVersion min_tls = TlsVersion::Default;
  TrustedCertificates trusted_certificates;  // monostate: the system's store
  // The largest body taken, announced (Content-Length) or received.
  std::uint64_t max_body_bytes = UINT64_MAX;
  // Offer HTTP/2 over TLS; otherwise every request is HTTP/1.1.
  bool allow_http2 = false;
  std::string user_agent;  // empty: no User-Agent header
};

// Bytes of the final body received so far, and its announced length (nullopt when unknown).
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct Request {
  std::string_view url{};
  // Sent as "Authorization: Bearer <token>", exactly as given; empty: none.
  std::string_view bearer_token{};
  // Called on the calling thread after each piece of the final body.
  Progress progress{};
  // A stop request ends the transfer at once, wherever it is (waiting for the head included):
  // it fails as SendFailed or BodyFailed with the detail "cancelled".
  std::stop_token stop{};
};

struct Response {
  long status = 0;
  HttpUrl url{};  // the URL that answered, after redirects
  std::optional<std::uint64_t> announced_length{};
};

enum class FailureKind {
  Unavailable,         // libcurl could not be set up at all (out of memory, a missing feature)
  InvalidRequest,      // the URL is no URL, or the token no header value
  SchemeRefused,       // the URL's scheme is not allowed by the policy
  SendFailed,          // no usable response head: resolution, connection, TLS, I/O, head timeout
  RedirectRefused,     // a redirect to no usable URL, or to a scheme the policy does not allow
  CredentialsInClear,  // credentials or a token for plain http to another computer (or a
                       // redirect there that would take them along); nothing was sent there
  TooManyRedirects,    // one redirect more than `max_redirects`
  Status,              // a final response with status 400 to 599
  TooLarge,            // a body over `max_body_bytes`, announced or received
  BodyFailed,          // the body broke off, timed out or stalled
  SinkFailed,          // the sink refused the body
};

struct Failure {
  FailureKind kind = FailureKind::Unavailable;
  // The request that failed, where known (a redirect failure names the redirecting request;
  // CredentialsInClear the plain http URL, first or redirect target, that was not asked).
  std::optional<HttpUrl> url{};
  // libcurl's message (SendFailed, BodyFailed: "Failed to connect to 127.0.0.1 port 9 after
  // 0 ms: Connection refused", with the system's reason where a connection could not be made),
  // the sink's error (SinkFailed), what could not be set up (Unavailable).
  std::string detail{};
  // SchemeRefused, RedirectRefused: the scheme refused; empty when the target was no URL.
  std::string scheme{};
  // Status: the code and the phrase the server sent, or the code's standard phrase.
  long status = 0;
  std::string reason{};
};

class HttpClient {
 public:
  explicit HttpClient(ClientPolicy policy) : policy_(std::move(policy)) {}

  // GETs `request.url` into `sink`, following redirects. Certificates and host names are
  // always verified. The request carries Host, "Accept: */*", the User-Agent of the policy,
  // Basic authorization for a user name and password written in the URL (which is sent
  // without them) and the bearer token; nothing else. Neither ever goes over plain http to
  // another computer (HttpUrl::may_carry_credentials): such a request, first or redirected,
  // fails with CredentialsInClear before it is sent. Every status but 400–599 is a final
  // answer whose body is taken, a 3xx without a Location header included. Nothing is kept
  // between calls: each makes its own connections.
  std::expected<Response, Failure> get(const Request& request, BodySink& sink) const;

  const ClientPolicy& policy() const { return policy_; }

 private:
  ClientPolicy policy_;
};

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or
// "<unknown status code>".
std::string_view standard_reason(long status);

}  // namespace veltra::net
