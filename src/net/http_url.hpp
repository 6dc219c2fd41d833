#pragma once
// URLs of the http and https schemes, parsed and serialised by the WHATWG URL rules: the form a
// browser would show for the same text, which is also the form that error texts show.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veltra {

struct HttpUrl {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded, as serialised
  std::string password;  // percent-encoded, as serialised
  std::string host;      // a lower-case ASCII domain, a dotted IPv4 address or "[IPv6]"
  std::optional<std::uint16_t> port;    // absent when it is the scheme's default port
  std::string path;                     // never empty; starts with '/'
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  std::uint16_t port_or_default() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The whole URL.
  std::string href() const;
  // The URL without user name and password: what error texts show.
  std::string without_credentials() const;
  // Without credentials and fragment: what a request is sent to.
  std::string request_url() const;
  // Same scheme, host and port.
  bool same_origin(const HttpUrl& other) const;
  // The host is this computer: "localhost", an address of 127.0.0.0/8 or [::1].
  bool is_loopback() const;
  // Whether a bearer token or a password may be sent to this URL: over https, or over http
  // to a loopback address only (anywhere else anyone on the way could read it).
  bool may_carry_credentials() const { return scheme == "https" || is_loopback(); }
};

enum class UrlError {
  Invalid,            // the text is not a URL (or a relative one without a base)
  UnsupportedScheme,  // a URL of a scheme other than http and https
};

// Parses `input`, resolving it against `base` when it is relative.
std::expected<HttpUrl, UrlError> parse_http_url(std::string_view input,
                                                const HttpUrl* base = nullptr);

// The scheme of an absolute URL text, lower-cased ("ftp" for "FTP://host/"); nullopt for a
// relative reference or a text that starts with no scheme.
std::optional<std::string> url_scheme(std::string_view input);

// Percent-decodes the text (a user name or password of a URL); invalid escapes stay as they are.
std::string percent_decode(std::string_view text);

}  // namespace veltra
