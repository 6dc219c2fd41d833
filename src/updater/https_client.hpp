#pragma once
// The updater's HTTPS client: https only (redirects included), certificates and host names
// verified, TLS 1.2 or newer. The app's HTTP client (net/http_client.hpp) under the updater's
// policy; nothing is kept between requests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.hpp"

namespace veltra::updater {

struct HttpsOptions {
  // Trust only the certificates in this PEM file instead of the system's store (tests).
  std::optional<std::filesystem::path> ca_file;
  long max_redirects = 5;
};

// Bytes received so far, and the size the server announced (nullopt when it did not).
using ProgressCallback =
    std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

class HttpsClient {
 public:
  explicit HttpsClient(HttpsOptions options = {}) : options_(std::move(options)) {}

  // The body of a GET, at most `max_size` bytes. Errors read "HTTP status 404",
  // "the response is larger than N bytes" or libcurl's description; a stop request ends it at
  // once with kCancelledText.
  Result<std::string> fetch(const std::string& url, std::uint64_t max_size,
                            std::stop_token stop = {}) const;

  // Streams the body of a GET into `destination` (created or truncated), reporting progress
  // after every chunk.
  Status download(const std::string& url, const std::filesystem::path& destination,
                  std::uint64_t max_size, const ProgressCallback& progress,
                  std::stop_token stop = {}) const;

  static constexpr const char* kCancelledText = "cancelled: the application is closing";

 private:
  HttpsOptions options_;
};

}  // namespace veltra::updater
