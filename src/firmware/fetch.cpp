#include "firmware/fetch.hpp"

#include <stdexcept>

#include "config/contract.hpp"
#include "net/http_client.hpp"

namespace veltra {

namespace {

// http and https, redirects followed up to the limit, authorization kept to its origin, the
// time limits of the head and the body, HTTP/1.1 with no User-Agent, the size limit.
net::ClientPolicy firmware_policy(const FetchOptions& options) {
  net::ClientPolicy policy;
  policy.schemes = net::Schemes::HttpAndHttps;
  policy.max_redirects = options.max_redirects;
  policy.drop_authorization_on_origin_change = true;
  policy.head_timeout = options.head_timeout;
  policy.body_timeout = options.body_timeout;
  policy.max_body_bytes = options.max_body_bytes;
  if (!options.trusted_certificates_pem.empty()) {
    policy.trusted_certificates = net::PemText{options.trusted_certificates_pem};
  }
  return policy;
}

std::string failure(std::string_view text, const std::optional<HttpUrl>& url = std::nullopt) {
  if (!url) return contract::text::fetch_firmware(text);
  return contract::text::fetch_firmware(
      contract::text::fetch_failed_at(text, url->without_credentials()));
}

std::string failure_text(const net::Failure& failed, const FetchOptions& options) {
  using Kind = net::FailureKind;
  switch (failed.kind) {
    case Kind::Unavailable:
      // No download can be made at all: the update job ends abnormally, as for any panic.
      throw std::runtime_error(failed.detail);
    case Kind::InvalidRequest:
    case Kind::SchemeRefused:
      return failure(contract::text::builder_error);
    case Kind::SendFailed:
      return failure(contract::text::error_sending_request, failed.url);
    case Kind::CredentialsInClear:
      return failure(contract::text::credentials_in_clear, failed.url);
    case Kind::RedirectRefused:
    case Kind::TooManyRedirects:
      return failure(contract::text::error_following_redirect, failed.url);
    case Kind::Status: {
      const auto status = std::to_string(failed.status) + " " + failed.reason;
      return failure(failed.status < 500 ? contract::text::http_client_error(status)
                                         : contract::text::http_server_error(status),
                     failed.url);
    }
    case Kind::TooLarge:
      return failure(contract::text::body_too_large(std::to_string(options.max_body_bytes)),
                     failed.url);
    case Kind::BodyFailed:
    case Kind::SinkFailed:  // an image larger than memory
      break;
  }
  return std::string(contract::text::body_read_failed);
}

}  // namespace

Result<ByteBuffer> fetch_firmware(std::string_view url, std::string_view token,
                                  const FetchOptions& options, const FetchProgress& progress) {
  const net::HttpClient client(firmware_policy(options));
  net::MemorySink<ByteBuffer> sink;
  auto fetched = client.get({.url = url, .bearer_token = token, .progress = progress}, sink);
  if (!fetched) {
    if (options.failure_detail && !fetched.error().detail.empty()) {
      options.failure_detail(fetched.error().detail);
    }
    return fail(failure_text(fetched.error(), options));
  }
  return sink.take();
}

}  // namespace veltra
