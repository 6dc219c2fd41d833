#pragma once
// The download of a firmware image: one HTTP GET whose whole body is returned.
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "firmware/byte_buffer.hpp"

namespace veltra {

inline constexpr std::string_view kFetchPrefix = "fetch firmware: ";
inline constexpr std::string_view kBodyReadFailedText = "error decoding response body";

struct FetchOptions {
  // From sending the request to the head of the final response, redirects included.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // From the start of reading the body to its end.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  int max_redirects = 10;
  // PEM certificates to trust instead of the system's store (tests bring their own authority);
  // empty: the system's store.
  std::string trusted_certificates_pem;
};

// GETs `url` (http or https only, also after a redirect) with HTTP/1.1, "Accept: */*" and no
// other header than Host, Basic authorization for a user name and password written in the URL,
// and "Authorization: Bearer <token>" for a non-empty token. Authorization is not sent on to
// another origin after a redirect. Certificates and host names are always verified.
//
// Errors: "fetch firmware: " + "builder error" | "error sending request" | "error following
// redirect" | "HTTP status client error (404 Not Found)" | "HTTP status server error (…)",
// followed by " for url (<url without credentials>)" where the URL is known; and
// "error decoding response body" for any failure while the body is read.
Result<ByteBuffer> fetch_firmware(std::string_view url, std::string_view token,
                                  const FetchOptions& options = {});

}  // namespace veltra
