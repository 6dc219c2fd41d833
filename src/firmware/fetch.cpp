#include "firmware/fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/debug_string.hpp"
#include "firmware/http_url.hpp"

namespace veltra {

namespace {

using Clock = std::chrono::steady_clock;

// ---- libcurl handles ----------------------------------------------------------------------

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

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

// libcurl only fails to take an option it knows when it runs out of memory or lacks a feature
// this program was built for; either way no download can be made.
template <typename Value>
void set_option(CURL* easy, CURLoption option, Value value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
    throw std::runtime_error("libcurl refused an option");
  }
}

HeaderList make_header_list(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const auto& line : lines) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) throw std::bad_alloc();
    (void)list.release();
    list.reset(extended);
  }
  return list;
}

// ---- request pieces -----------------------------------------------------------------------

// Header values may hold tab and any byte but the other control characters and DEL.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string basic_authorization(const HttpUrl& url) {
  return "Authorization: Basic " +
         base64(percent_decode(url.username) + ":" + percent_decode(url.password));
}

// ---- response pieces ----------------------------------------------------------------------

std::string_view standard_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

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

// ---- one exchange -------------------------------------------------------------------------

// How one request/response exchange ended.
enum class Outcome {
  Body,             // a final response whose body was read completely
  SendFailed,       // no usable response head in time
  BodyFailed,       // the body could not be read completely in time
  Redirect,         // a redirect to follow to `next`
  RedirectRefused,  // a redirect to a scheme other than http and https
  StatusFailed,     // a 4xx or 5xx response
  TooLarge,         // a body over the size limit, announced or received
};

class Exchange {
 public:
  Exchange(CURL* easy, CURLM* multi, const HttpUrl& url, const FetchOptions& options,
           const FetchProgress& progress)
      : easy_(easy), multi_(multi), url_(url), options_(options), progress_(progress) {}

  Outcome run(Clock::time_point head_deadline);

  long status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::optional<HttpUrl>& next() const { return next_; }
  ByteBuffer take_body() { return std::move(body_); }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->header_line(std::string_view(data, size * count))
               ? size * count
               : 0;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Exchange*>(self)->append(data, size * count) ? size * count : 0;
  }

 private:
  bool header_line(std::string_view line);
  bool end_of_head();
  bool append(const char* data, std::size_t length);

  CURL* easy_;
  CURLM* multi_;
  const HttpUrl& url_;
  const FetchOptions& options_;
  const FetchProgress& progress_;

  long status_ = 0;
  std::optional<std::uint64_t> announced_length_;
  std::string reason_;
  std::optional<std::string> location_;
  bool head_done_ = false;
  Clock::time_point body_deadline_;
  std::optional<Outcome> stopped_;  // the exchange was cut short on purpose
  std::optional<HttpUrl> next_;
  ByteBuffer body_;
};

bool Exchange::header_line(std::string_view line) {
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

// Decides what to do with a complete response head; false cuts the exchange short.
bool Exchange::end_of_head() {
  if (status_ >= 100 && status_ < 200) return true;  // interim: the real head follows
  if (is_followed_redirect(status_) && location_) {
    std::expected<HttpUrl, UrlError> target = std::unexpected(UrlError::Invalid);
    if (is_valid_header_value(*location_)) target = parse_http_url(*location_, &url_);
    if (target) {
      next_ = std::move(*target);
      stopped_ = Outcome::Redirect;
      return false;
    }
    // A redirect that leads nowhere usable is a failed redirect; its body is never the image.
    stopped_ = Outcome::RedirectRefused;
    return false;
  }
  if (status_ >= 400 && status_ <= 599) {
    stopped_ = Outcome::StatusFailed;
    return false;
  }
  head_done_ = true;
  body_deadline_ = Clock::now() + options_.body_timeout;
  // Receive straight into the buffer that is returned.
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    announced_length_ = static_cast<std::uint64_t>(length);
  }
  if (announced_length_ > options_.max_body_bytes) {
    stopped_ = Outcome::TooLarge;
    return false;
  }
  if (announced_length_.value_or(0) > 0) {
    try {
      body_.reserve(static_cast<std::size_t>(length));
    } catch (const std::exception&) {
      stopped_ = Outcome::BodyFailed;
      return false;
    }
  }
  return true;
}

bool Exchange::append(const char* data, std::size_t length) {
  if (!head_done_) return true;
  if (length > options_.max_body_bytes - body_.size()) {
    stopped_ = Outcome::TooLarge;
    return false;
  }
  try {
    body_.insert(body_.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + length);
  } catch (const std::exception&) {  // an image larger than memory
    stopped_ = Outcome::BodyFailed;
    return false;
  }
  if (progress_) progress_(body_.size(), announced_length_);
  return true;
}

Outcome Exchange::run(Clock::time_point head_deadline) {
  set_option(easy_, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  set_option(easy_, CURLOPT_HEADERDATA, this);
  set_option(easy_, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  set_option(easy_, CURLOPT_WRITEDATA, this);
  set_option(easy_, CURLOPT_URL, url_.request_url().c_str());
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw std::bad_alloc();

  bool timed_out = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK || running == 0) break;
    const Clock::time_point deadline = head_done_ ? body_deadline_ : head_deadline;
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<long>(wait.count(), 1000)),
                    nullptr);
  }
  CURLcode result = CURLE_OK;
  int pending = 0;
  if (CURLMsg* message = curl_multi_info_read(multi_, &pending);
      message && message->msg == CURLMSG_DONE) {
    result = message->data.result;
  } else if (!timed_out) {
    result = CURLE_RECV_ERROR;
  }
  curl_multi_remove_handle(multi_, easy_);

  if (stopped_) return *stopped_;
  if (timed_out || result != CURLE_OK) {
    return head_done_ ? Outcome::BodyFailed : Outcome::SendFailed;
  }
  return head_done_ ? Outcome::Body : Outcome::SendFailed;
}

// ---- the download -------------------------------------------------------------------------

std::string failure(std::string_view text, const HttpUrl* url = nullptr) {
  std::string message(kFetchPrefix);
  message.append(text);
  if (url) message.append(" for url (").append(url->without_credentials()).append(")");
  return message;
}

std::string status_failure(long status, const std::string& reason, const HttpUrl& url) {
  const std::string kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
  const std::string phrase = reason.empty() ? std::string(standard_reason(status)) : reason;
  return failure(kind + " (" + std::to_string(status) + " " + phrase + ")", &url);
}

EasyHandle make_easy(const FetchOptions& options) {
  init_curl_once();
  EasyHandle easy(curl_easy_init());
  if (!easy) throw std::bad_alloc();
  CURL* e = easy.get();
  set_option(e, CURLOPT_NOSIGNAL, 1L);
  set_option(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set_option(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, one by one
  set_option(e, CURLOPT_PATH_AS_IS, 1L);      // the path is already in its final form
  set_option(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(e, CURLOPT_SSL_VERIFYHOST, 2L);
  set_option(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (!options.trusted_certificates_pem.empty()) {
    curl_blob blob{const_cast<char*>(options.trusted_certificates_pem.data()),
                   options.trusted_certificates_pem.size(), CURL_BLOB_COPY};
    set_option(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  return easy;
}

}  // namespace

Result<ByteBuffer> fetch_firmware(std::string_view url_text, std::string_view token,
                                  const FetchOptions& options, const FetchProgress& progress) {
  auto parsed = parse_http_url(url_text);
  if (!parsed || !is_valid_header_value(token)) return fail(failure("builder error"));
  HttpUrl url = std::move(*parsed);

  // Credentials go only to the origin they were given for.
  std::vector<std::string> authorization;
  if (url.has_credentials()) authorization.push_back(basic_authorization(url));
  if (!token.empty()) authorization.push_back("Authorization: Bearer " + std::string(token));

  EasyHandle easy = make_easy(options);
  MultiHandle multi(curl_multi_init());
  if (!multi) throw std::bad_alloc();

  const Clock::time_point head_deadline = Clock::now() + options.head_timeout;
  for (int redirects = 0;; ++redirects) {
    std::vector<std::string> lines{"Accept: */*"};
    lines.insert(lines.end(), authorization.begin(), authorization.end());
    HeaderList headers = make_header_list(lines);
    set_option(easy.get(), CURLOPT_HTTPHEADER, headers.get());

    Exchange exchange(easy.get(), multi.get(), url, options, progress);
    switch (exchange.run(head_deadline)) {
      case Outcome::Body:
        return exchange.take_body();
      case Outcome::SendFailed:
        return fail(failure("error sending request", &url));
      case Outcome::BodyFailed:
        return fail(std::string(kBodyReadFailedText));
      case Outcome::StatusFailed:
        return fail(status_failure(exchange.status(), exchange.reason(), url));
      case Outcome::TooLarge:
        return fail(failure(
            "response body larger than " + std::to_string(options.max_body_bytes) + " bytes",
            &url));
      case Outcome::RedirectRefused:
        return fail(failure("error following redirect", &url));
      case Outcome::Redirect:
        if (redirects == options.max_redirects) {
          return fail(failure("error following redirect", &url));
        }
        if (!exchange.next()->same_origin(url)) authorization.clear();
        url = *exchange.next();
        break;
    }
  }
}

}  // namespace veltra
