/*
 * Fetches update documents over HTTPS, either into memory or straight into a file. Both public
 * methods go through one helper, which builds a client from the options and the size limit, runs
 * the GET into the caller's sink and turns a failure into display text. They differ in the sink
 * they pass and in progress reporting, which the in-memory variant leaves out.
 */
#include "updater/https_client.hpp"

#include <chrono>

#include "net/http_client.hpp"

namespace veltra::updater {

namespace {

using namespace std::chrono_literals;

// https only, TLS 1.2 or newer, a stalled transfer (under a byte a second for a minute) ended,
// the size limit of the document asked for.
net::ClientPolicy updater_policy(const HttpsOptions& options, std::uint64_t max_size) {
  net::ClientPolicy policy;
  policy.schemes = net::Schemes::HttpsOnly;
  policy.max_redirects = static_cast<int>(options.max_redirects);
  policy.drop_authorization_on_origin_change = true;
  policy.connect_timeout = 30s;
  policy.low_speed = net::LowSpeedLimit{.bytes_per_second = 1, .window = 60s};
  policy.min_tls = net::TlsVersion::Tls1_2;
  if (options.ca_file) policy.trusted_certificates = *options.ca_file;
  policy.max_body_bytes = max_size;
  policy.allow_http2 = true;
  policy.user_agent = "veltra-connect-updater";
  return policy;
}

// The texts the updater has always shown, libcurl's wording where libcurl used to decide.
std::string failure_text(const net::Failure& failed, const net::ClientPolicy& policy) {
  using Kind = net::FailureKind;
  switch (failed.kind) {
    // A refusal that names its scheme, such as "http", reports that scheme; one without a scheme
    // falls through to the bad-URL text.
    case Kind::SchemeRefused:
    case Kind::RedirectRefused:
      if (!failed.scheme.empty()) {
        return "Protocol \"" + failed.scheme + "\" not supported or disabled in libcurl";
      }
      [[fallthrough]];
    case Kind::InvalidRequest:
      return "URL using bad/illegal format or missing URL";
    case Kind::TooManyRedirects:
      return "Maximum (" + std::to_string(policy.max_redirects) + ") redirects followed";
    case Kind::Status:
      return "HTTP status " + std::to_string(failed.status);
    case Kind::TooLarge:
      return "the response is larger than " + std::to_string(policy.max_body_bytes) + " bytes";
    case Kind::SinkFailed:
      return "the download could not be written to disk";
    case Kind::Unavailable:
      return "the HTTP client could not start";
    case Kind::CredentialsInClear:  // cannot happen: https only
    case Kind::SendFailed:
    case Kind::BodyFailed:
      break;
  }
  return failed.detail;
}

Status get(const std::string& url, const HttpsOptions& options, std::uint64_t max_size,
           net::BodySink& sink, const ProgressCallback& progress, std::stop_token stop) {
  const net::HttpClient client(updater_policy(options, max_size));
  // The token is copied into the request, not moved, because it is queried again below.
  auto fetched = client.get({.url = url, .progress = progress, .stop = stop}, sink);
  if (fetched) return {};
  // Asked before the failure is translated, so a stopped request yields kCancelledText whatever
  // kind the client reported. A transfer that already succeeded stays a success even if a stop
  // came late.
  if (stop.stop_requested()) return fail(HttpsClient::kCancelledText);
  return fail(failure_text(fetched.error(), client.policy()));
}

}  // namespace

Result<std::string> HttpsClient::fetch(const std::string& url, std::uint64_t max_size,
                                       std::stop_token stop) const {
  net::MemorySink<std::string> body;
  if (auto done = get(url, options_, max_size, body, {}, std::move(stop)); !done) {
    return fail(done.error());
  }
  return body.take();
}

Status HttpsClient::download(const std::string& url, const std::filesystem::path& destination,
                             std::uint64_t max_size, const ProgressCallback& progress,
                             std::stop_token stop) const {
  // Creating the file comes first, so a destination that cannot be opened fails before a request
  // is sent.
  auto file = net::FileSink::create(destination);
  if (!file) return fail(file.error());
  if (auto done = get(url, options_, max_size, *file, progress, std::move(stop)); !done) {
    return done;
  }
  // A failed close fails the download too, even though the whole body was received.
  if (!file->close()) return fail("the download could not be written to disk");
  return {};
}

}  // namespace veltra::updater
