#pragma once
// The download of a firmware image: one HTTP GET whose whole body is returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/contract.hpp"
#include "firmware/byte_buffer.hpp"

namespace veltra {

struct FetchOptions {
  // From sending the request to the head of the final response, redirects included.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // From the start of reading the body to its end.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  int max_redirects = 10;
  // The largest body taken: far above any board's flash, far below the memory of a desktop.
  // A larger one, announced or received, ends the download.
  std::uint64_t max_body_bytes = std::uint64_t{256} << 20;
  // PEM certificates to trust instead of the system's store (tests bring their own authority);
  // empty: the system's store.
  std::string trusted_certificates_pem;
  // Told the HTTP client's own words for a failure that the error text does not explain
  // (the system's "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused"
  // behind "error sending request"), when it has some; may be empty.
  std::function<void(const std::string&)> failure_detail;
};

// GETs `url` (http or https only, also after a redirect) with HTTP/1.1, "Accept: */*" and no
// other header than Host, Basic authorization for a user name and password written in the URL,
// and "Authorization: Bearer <token>" for a non-empty token. Authorization is not sent on to
// another origin after a redirect. Certificates and host names are always verified.
//
// Errors: "fetch firmware: " + "builder error" | "error sending request" | "error following
// redirect" | "HTTP status client error (404 Not Found)" | "HTTP status server error (…)" |
// contract::text::credentials_in_clear (a non-empty token, or a user name or password in the URL,
// for an http URL, first or redirect target, that is no loopback address: nothing is sent there),
// followed by " for url (<url without credentials>)" where the URL is known;
// "error decoding response body" for any failure while the body is read; and
// "fetch firmware: response body larger than N bytes for url (…)" past `max_body_bytes`.
//
// `progress`, when set, is called on the downloading thread after each piece of the final
// body with the bytes received so far and the announced length (nullopt when unknown).
// Throws std::runtime_error when no HTTP client can be set up at all (libcurl out of memory).
using FetchProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
Result<ByteBuffer> fetch_firmware(std::string_view url, std::string_view token,
                                  const FetchOptions& options = {},
                                  const FetchProgress& progress = {});

}  // namespace veltra
