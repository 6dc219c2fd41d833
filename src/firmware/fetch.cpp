#include "firmware/fetch.hpp"

#include <stdexcept>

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
  std::string message(kFetchPrefix);
  message.append(text);
  if (url) message.append(" for url (").append(url->without_credentials()).append(")");
  return message;
}

std::string failure_text(const net::Failure& failed, const FetchOptions& options) {
  using Kind = net::FailureKind;
  switch (failed.kind) {
    case Kind::Unavailable:
      // No download can be made at all: the update job ends abnormally, as for any panic.
      throw std::runtime_error(failed.detail);
    case Kind::InvalidRequest:
    case Kind::SchemeRefused:
      return failure("builder error");
    case Kind::SendFailed:
      return failure("error sending request", failed.url);
    case Kind::CredentialsInClear:
      return failure(kCredentialsInClearText, failed.url);
    case Kind::RedirectRefused:
    case Kind::TooManyRedirects:
      return failure("error following redirect", failed.url);
    case Kind::Status: {
      const char* kind =
          failed.status < 500 ? "HTTP status client error" : "HTTP status server error";
      return failure(
          std::string(kind) + " (" + std::to_string(failed.status) + " " + failed.reason + ")",
          failed.url);
    }
    case Kind::TooLarge:
      return failure(
          "response body larger than " + std::to_string(options.max_body_bytes) + " bytes",
          failed.url);
    case Kind::BodyFailed:
    case Kind::SinkFailed:  // an image larger than memory
      break;
  }
  return std::string(kBodyReadFailedText);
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
