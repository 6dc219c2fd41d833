#include "updater/https_client.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>

namespace veltra::updater {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte per second for a minute has stalled.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

// Where a transfer's body goes: size accounting is shared by both kinds of sink.
struct Sink {
  std::uint64_t max_size = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::function<bool(const char*, std::size_t)> write;  // false: the local write failed
  bool write_failed = false;
  CURL* handle = nullptr;
  const ProgressCallback* progress = nullptr;
};

std::optional<std::uint64_t> announced_size(CURL* handle) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::size_t write_body(char* data, std::size_t one, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t size = one * count;
  if (sink.received + size > sink.max_size) {
    sink.too_large = true;
    return 0;  // aborts the transfer
  }
  if (!sink.write(data, size)) {
    sink.write_failed = true;
    return 0;
  }
  sink.received += size;
  if (sink.progress && *sink.progress) (*sink.progress)(sink.received, announced_size(sink.handle));
  return size;
}

Result<EasyHandle> open_request(const std::string& url, const HttpsOptions& options) {
  // curl_global_init runs once, before the first handle, from whichever thread comes first.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(curl_easy_strerror(global));
  EasyHandle handle(curl_easy_init());
  if (!handle) return fail("the HTTP client could not start");
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "veltra-connect-updater");
  return handle;
}

Status perform(CURL* handle, Sink& sink) {
  char error_buffer[CURL_ERROR_SIZE] = {};
  sink.handle = handle;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_OK) return {};
  if (sink.too_large) {
    return fail("the response is larger than " + std::to_string(sink.max_size) + " bytes");
  }
  if (sink.write_failed) return fail("the download could not be written to disk");
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return fail("HTTP status " + std::to_string(status));
  }
  return fail(error_buffer[0] != '\0' ? std::string(error_buffer)
                                      : std::string(curl_easy_strerror(code)));
}

}  // namespace

Result<std::string> HttpsClient::fetch(const std::string& url, std::uint64_t max_size) const {
  auto handle = open_request(url, options_);
  if (!handle) return fail(handle.error());
  std::string body;
  Sink sink;
  sink.max_size = max_size;
  sink.write = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  if (auto done = perform(handle->get(), sink); !done) return fail(done.error());
  return body;
}

Status HttpsClient::download(const std::string& url, const std::filesystem::path& destination,
                             std::uint64_t max_size, const ProgressCallback& progress) const {
  auto handle = open_request(url, options_);
  if (!handle) return fail(handle.error());
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create " + destination.string());
  Sink sink;
  sink.max_size = max_size;
  sink.progress = &progress;
  sink.write = [&out](const char* data, std::size_t size) {
    out.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
  };
  if (auto done = perform(handle->get(), sink); !done) return done;
  out.close();
  if (!out) return fail("the download could not be written to disk");
  return {};
}

}  // namespace veltra::updater
