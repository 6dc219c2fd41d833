#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/debug_string.hpp"
#ifdef _WIN32
#include "net/system_trust.hpp"
#endif

namespace veltra::net {

namespace {

using Clock = std::chrono::steady_clock;

// ---- libcurl ------------------------------------------------------------------------------

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The process's one curl_global_init, run before the first handle by whichever thread comes
// first; its outcome stands for the rest of the process.
Status init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return fail(std::string("libcurl could not be initialised: ") + curl_easy_strerror(code));
  }
  return {};
}

// Sets options on one handle and remembers whether libcurl took them all: it refuses one only
// when out of memory or built without a feature this program relies on.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <typename Value>
  OptionSetter& operator()(CURLoption option, Value value) {
    if (curl_easy_setopt(easy_, option, value) != CURLE_OK) all_taken_ = false;
    return *this;
  }
  bool all_taken() const { return all_taken_; }

 private:
  CURL* easy_;
  bool all_taken_ = true;
};

Result<HeaderList> make_header_list(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const auto& line : lines) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) return fail("libcurl could not hold the request headers");
    (void)list.release();  // now owned through `extended`
    list.reset(extended);
  }
  return list;
}

// HTTP/2 is offered only where libcurl speaks it: without it, libcurl refuses the option.
long http_version_option(bool allow_http2) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const bool has_http2 = info && (info->features & CURL_VERSION_HTTP2) != 0;
  return allow_http2 && has_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1;
}

long tls_option(TlsVersion version) {
  switch (version) {
    case TlsVersion::Tls1_2:
      return CURL_SSLVERSION_TLSv1_2;
    case TlsVersion::Tls1_3:
      return CURL_SSLVERSION_TLSv1_3;
    case TlsVersion::Default:
      break;
  }
  return CURL_SSLVERSION_DEFAULT;
}

// ---- request pieces -----------------------------------------------------------------------

bool allows(Schemes schemes, std::string_view scheme) {
  return scheme == "https" || (scheme == "http" && schemes == Schemes::HttpAndHttps);
}

// Header values may hold tab and any byte but the other control characters and DEL.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::vector<std::string> authorization_lines(const HttpUrl& url, std::string_view token) {
  std::vector<std::string> lines;
  if (url.has_credentials()) {
    const std::string credentials =
        percent_decode(url.username) + ":" + percent_decode(url.password);
    lines.push_back(
        "Authorization: Basic " +
        to_base64({reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()}));
  }
  if (!token.empty()) lines.push_back("Authorization: Bearer " + std::string(token));
  return lines;
}

// ---- response pieces ----------------------------------------------------------------------

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_line(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string after_ms(std::chrono::milliseconds limit) {
  return " within " + std::to_string(limit.count()) + " ms";
}

// ---- one call -----------------------------------------------------------------------------

// How one request/response exchange ended.
enum class Outcome {
  Body,          // a final response whose body went to the sink completely
  SendFailed,    // no usable response head in time
  BodyFailed,    // the body could not be read completely in time
  Redirect,      // a redirect response with a Location to follow
  StatusFailed,  // a 4xx or 5xx response
  TooLarge,      // a body over the size limit, announced or received
  SinkFailed,    // the sink refused the body
};

// The libcurl handles of one call and the state of its current exchange. One easy handle
// serves every redirect, so a connection is reused where the origin stays; the multi handle
// lets a wait end at a deadline.
class Transfer {
 public:
  Transfer(const ClientPolicy& policy, BodySink& sink, const Progress& progress,
           std::stop_token stop)
      : policy_(policy), sink_(sink), progress_(progress), stop_(std::move(stop)) {}
  Transfer(const Transfer&) = delete;  // libcurl holds its address
  Transfer& operator=(const Transfer&) = delete;

  Status open();
  Outcome exchange(const HttpUrl& url, const std::vector<std::string>& header_lines,
                   std::optional<Clock::time_point> head_deadline);

  long status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::optional<std::string>& location() const { return location_; }
  const std::optional<std::uint64_t>& announced_length() const { return announced_length_; }
  const std::string& detail() const { return detail_; }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count))
               ? size * count
               : 0;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->append(data, size * count) ? size * count : 0;
  }

  void start_exchange();
  bool header_line(std::string_view line);
  bool end_of_head();
  bool stop(Outcome outcome, std::string detail = {});
  bool append(const char* data, std::size_t length);
  Outcome run(std::optional<Clock::time_point> head_deadline);
  std::string libcurl_text(CURLcode result) const;
#ifdef _WIN32
  static int on_connected(void* self, char*, char*, int, int) {
    return static_cast<Transfer*>(self)->check_certificate() ? CURL_PREREQFUNC_OK
                                                             : CURL_PREREQFUNC_ABORT;
  }
  bool check_certificate();
#endif

  const ClientPolicy& policy_;
  BodySink& sink_;
  const Progress& progress_;
  std::stop_token stop_;
  EasyHandle easy_;
  MultiHandle multi_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};

  long status_ = 0;
  std::string reason_;
  std::optional<std::string> location_;
  std::optional<std::uint64_t> announced_length_;
  std::uint64_t received_ = 0;
  bool head_done_ = false;
  std::optional<Clock::time_point> body_deadline_;
  std::optional<Outcome> stopped_;  // the exchange was cut short on purpose
  std::string detail_;
  const HttpUrl* url_ = nullptr;  // the current exchange's
};

Status Transfer::open() {
  if (auto ready = init_curl_once(); !ready) return ready;
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  if (!easy_ || !multi_) return fail("libcurl could not make a handle");
  OptionSetter set(easy_.get());
  set(CURLOPT_NOSIGNAL, 1L)(CURLOPT_ERRORBUFFER, error_buffer_.data());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header)(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body)(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HTTP_VERSION, http_version_option(policy_.allow_http2));
  set(CURLOPT_PROTOCOLS_STR, policy_.schemes == Schemes::HttpsOnly ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, one by one
  set(CURLOPT_PATH_AS_IS, 1L);      // the path is already in its final form
  // A proxy's answer to CONNECT is no response head of ours.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L)(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, tls_option(policy_.min_tls));
  set(CURLOPT_BUFFERSIZE, 512L * 1024);
  if (const auto* pem = std::get_if<PemText>(&policy_.trusted_certificates)) {
    curl_blob blob{const_cast<char*>(pem->pem.data()), pem->pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  } else if (const auto* file = std::get_if<std::filesystem::path>(&policy_.trusted_certificates)) {
    set(CURLOPT_CAINFO, file->string().c_str());  // libcurl keeps a copy
  }
#ifdef _WIN32
  // Called once a connection is made or reused, before the request goes out on it.
  if (std::holds_alternative<std::monostate>(policy_.trusted_certificates)) {
    set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected)(CURLOPT_PREREQDATA, this);
  }
#endif
  if (policy_.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy_.connect_timeout->count()));
  }
  if (policy_.low_speed) {
    set(CURLOPT_LOW_SPEED_LIMIT, policy_.low_speed->bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy_.low_speed->window.count()));
  }
  if (!policy_.user_agent.empty()) set(CURLOPT_USERAGENT, policy_.user_agent.c_str());
  if (!set.all_taken()) return fail("libcurl refused an option");
  return {};
}

void Transfer::start_exchange() {
  status_ = 0;
  reason_.clear();
  location_.reset();
  announced_length_.reset();
  received_ = 0;
  head_done_ = false;
  body_deadline_.reset();
  stopped_.reset();
  detail_.clear();
  error_buffer_.fill('\0');
}

bool Transfer::header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx response may come first): "HTTP/1.1 404 Not Found".
    const std::size_t space = line.find(' ');
    const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    status_ = 0;
    for (std::size_t i = 0; i < 3 && i < rest.size(); ++i)
      status_ = status_ * 10 + (rest[i] - '0');
    reason_ = utf8_lossy(rest.size() > 4 ? trim_line(rest.substr(4)) : std::string_view{});
    location_.reset();
    return true;
  }
  if (line == "\r\n" || line == "\n") return end_of_head();
  if (starts_with_ignoring_case(line, "location:")) {
    location_ = std::string(trim_line(line.substr(9)));
  }
  return true;
}

bool Transfer::stop(Outcome outcome, std::string detail) {
  stopped_ = outcome;
  detail_ = std::move(detail);
  return false;
}

// Decides what to do with a complete response head; false cuts the exchange short.
bool Transfer::end_of_head() {
  if (status_ >= 100 && status_ < 200) return true;  // interim: the real head follows
  if (is_followed_redirect(status_) && location_) return stop(Outcome::Redirect);
  if (status_ >= 400 && status_ <= 599) {
    if (reason_.empty()) reason_ = standard_reason(status_);
    return stop(Outcome::StatusFailed);
  }
  head_done_ = true;
  if (policy_.body_timeout) body_deadline_ = Clock::now() + *policy_.body_timeout;
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    announced_length_ = static_cast<std::uint64_t>(length);
  }
  if (announced_length_ > policy_.max_body_bytes) return stop(Outcome::TooLarge);
  if (auto ready = sink_.begin(announced_length_); !ready) {
    return stop(Outcome::SinkFailed, ready.error());
  }
  return true;
}

bool Transfer::append(const char* data, std::size_t length) {
  if (!head_done_) return true;  // the body of an interim response
  if (length > policy_.max_body_bytes - received_) return stop(Outcome::TooLarge);
  if (auto written = sink_.write({data, length}); !written) {
    return stop(Outcome::SinkFailed, written.error());
  }
  received_ += length;
  if (progress_) progress_(received_, announced_length_);
  return true;
}

// libcurl's own message for the failure. A connection that could not be made ends in libcurl's
// generic words ("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to
// server"); the system's reason takes their place ("…: Connection refused").
std::string Transfer::libcurl_text(CURLcode result) const {
  std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_.data())
                                              : std::string(curl_easy_strerror(result));
  long os_error = 0;
  if (result != CURLE_COULDNT_CONNECT ||
      curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_error) != CURLE_OK || os_error == 0) {
    return text;
  }
  const std::string why = std::system_category().message(static_cast<int>(os_error));
  const std::string_view generic = curl_easy_strerror(result);
  if (text.ends_with(generic)) {
    text.replace(text.size() - generic.size(), generic.size(), why);
  } else if (!text.contains(why)) {
    text += ": " + why;
  }
  return text;
}

#ifdef _WIN32
// With the system's store, Schannel alone decides on the server's certificate, and Wine's
// accepts any: the client checks it here, before anything is sent.
bool Transfer::check_certificate() {
  if (!url_ || url_->scheme != "https") return true;
  std::string_view host = url_->host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (auto problem = check_against_system_store(easy_.get(), host)) {
    return stop(Outcome::SendFailed, std::move(*problem));
  }
  return true;
}
#endif

Outcome Transfer::run(std::optional<Clock::time_point> head_deadline) {
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
    detail_ = "libcurl could not start the request";
    return Outcome::SendFailed;
  }
  bool timed_out = false;
  bool cancelled = false;
  // A stop request wakes the wait below at once.
  std::stop_callback wake(stop_, [this] { curl_multi_wakeup(multi_.get()); });
  for (;;) {
    if (stop_.stop_requested()) {
      cancelled = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK || running == 0) break;
    const std::optional<Clock::time_point> deadline = head_done_ ? body_deadline_ : head_deadline;
    auto wait = std::chrono::milliseconds(1000);
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        timed_out = true;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  CURLcode result = CURLE_RECV_ERROR;
  int pending = 0;
  if (CURLMsg* message = curl_multi_info_read(multi_.get(), &pending);
      message && message->msg == CURLMSG_DONE) {
    result = message->data.result;
  }
  curl_multi_remove_handle(multi_.get(), easy_.get());

  if (stopped_) return *stopped_;
  if (cancelled) {
    detail_ = "cancelled";
  } else if (timed_out) {
    detail_ = head_done_ ? "the body did not arrive" + after_ms(*policy_.body_timeout)
                         : "no response" + after_ms(*policy_.head_timeout);
  } else if (result != CURLE_OK) {
    detail_ = libcurl_text(result);
  } else if (!head_done_) {
    detail_ = "no response";
  } else {
    return Outcome::Body;
  }
  return head_done_ ? Outcome::BodyFailed : Outcome::SendFailed;
}

Outcome Transfer::exchange(const HttpUrl& url, const std::vector<std::string>& header_lines,
                           std::optional<Clock::time_point> head_deadline) {
  start_exchange();
  url_ = &url;
  auto headers = make_header_list(header_lines);
  if (!headers) {
    detail_ = headers.error();
    return Outcome::SendFailed;
  }
  OptionSetter set(easy_.get());
  set(CURLOPT_URL, url.request_url().c_str())(CURLOPT_HTTPHEADER, headers->get());
  if (!set.all_taken()) {
    detail_ = "libcurl refused the request";
    return Outcome::SendFailed;
  }
  const Outcome outcome = run(head_deadline);
  url_ = nullptr;
  // The list dies with this exchange; libcurl must not keep pointing at it.
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, nullptr);
  return outcome;
}

// ---- failures -----------------------------------------------------------------------------

Failure failure_at(FailureKind kind, const HttpUrl& url, std::string detail = {}) {
  return Failure{.kind = kind, .url = url, .detail = std::move(detail)};
}

// A first URL or redirect target that is not followed; `scheme` names the scheme when that is
// the reason, and stays empty when the target is no URL at all.
Failure refused_target(FailureKind kind, std::optional<HttpUrl> url,
                       const std::expected<HttpUrl, UrlError>& target, std::string_view text) {
  std::string scheme;
  if (target) {
    scheme = target->scheme;
  } else if (target.error() == UrlError::UnsupportedScheme) {
    scheme = url_scheme(text).value_or("");
  }
  return Failure{.kind = kind, .url = std::move(url), .scheme = std::move(scheme)};
}

// `target`, the first URL or a redirect's, would have been sent credentials over plain http.
Failure credentials_in_clear(const HttpUrl& target) {
  return Failure{.kind = FailureKind::CredentialsInClear, .url = target, .scheme = target.scheme};
}

Failure exchange_failure(Outcome outcome, const Transfer& transfer, const HttpUrl& url) {
  switch (outcome) {
    case Outcome::SendFailed:
      return failure_at(FailureKind::SendFailed, url, transfer.detail());
    case Outcome::BodyFailed:
      return failure_at(FailureKind::BodyFailed, url, transfer.detail());
    case Outcome::SinkFailed:
      return failure_at(FailureKind::SinkFailed, url, transfer.detail());
    case Outcome::TooLarge:
      return failure_at(FailureKind::TooLarge, url);
    case Outcome::StatusFailed: {
      Failure failure = failure_at(FailureKind::Status, url);
      failure.status = transfer.status();
      failure.reason = transfer.reason();
      return failure;
    }
    case Outcome::Body:
    case Outcome::Redirect:
      break;
  }
  return failure_at(FailureKind::SendFailed, url, "unexpected end of the exchange");
}

}  // namespace

std::expected<Response, Failure> HttpClient::get(const Request& request, BodySink& sink) const {
  auto parsed = parse_http_url(request.url);
  if (!parsed && parsed.error() == UrlError::Invalid) {
    return std::unexpected(Failure{.kind = FailureKind::InvalidRequest});
  }
  if (!parsed || !allows(policy_.schemes, parsed->scheme)) {
    return std::unexpected(refused_target(FailureKind::SchemeRefused, {}, parsed, request.url));
  }
  if (!is_valid_header_value(request.bearer_token)) {
    return std::unexpected(Failure{.kind = FailureKind::InvalidRequest});
  }
  HttpUrl url = std::move(*parsed);
  std::vector<std::string> authorization = authorization_lines(url, request.bearer_token);
  if (!authorization.empty() && !url.may_carry_credentials()) {
    return std::unexpected(credentials_in_clear(url));
  }

  Transfer transfer(policy_, sink, request.progress, request.stop);
  if (auto ready = transfer.open(); !ready) {
    return std::unexpected(Failure{.kind = FailureKind::Unavailable, .detail = ready.error()});
  }
  std::optional<Clock::time_point> head_deadline;
  if (policy_.head_timeout) head_deadline = Clock::now() + *policy_.head_timeout;

  for (int redirects = 0;; ++redirects) {
    std::vector<std::string> lines{"Accept: */*"};
    lines.insert(lines.end(), authorization.begin(), authorization.end());
    const Outcome outcome = transfer.exchange(url, lines, head_deadline);
    if (outcome == Outcome::Body) {
      return Response{transfer.status(), std::move(url), transfer.announced_length()};
    }
    if (outcome != Outcome::Redirect) {
      return std::unexpected(exchange_failure(outcome, transfer, url));
    }
    if (redirects == policy_.max_redirects) {
      return std::unexpected(failure_at(FailureKind::TooManyRedirects, url));
    }
    const std::string& location = *transfer.location();
    std::expected<HttpUrl, UrlError> next = std::unexpected(UrlError::Invalid);
    if (is_valid_header_value(location)) next = parse_http_url(location, &url);
    // A redirect that leads nowhere usable fails; its body is never taken as the answer.
    if (!next || !allows(policy_.schemes, next->scheme)) {
      return std::unexpected(refused_target(FailureKind::RedirectRefused, url, next, location));
    }
    if (policy_.drop_authorization_on_origin_change && !next->same_origin(url)) {
      authorization.clear();
    }
    if (!authorization.empty() && !next->may_carry_credentials()) {
      return std::unexpected(credentials_in_clear(*next));
    }
    url = std::move(*next);
  }
}

}  // namespace veltra::net
