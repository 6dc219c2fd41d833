// The URL parser, on its own and resolving against a base. Input: the URL text; when it holds a
// line feed, the text before the first one is also parsed as a base for the text after it.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "net/http_url.hpp"

namespace {

using veltra::HttpUrl;

bool is_printable_ascii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return false;
    }
  }
  return true;
}

// What every parsed URL must satisfy: a serialisation that reads back as itself, in printable
// ASCII, and parts that agree with it.
void check_parsed(const HttpUrl& url) {
  const std::string href = url.href();
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https", href);
  FUZZ_CHECK(!url.host.empty(), href);
  FUZZ_CHECK(url.path.starts_with('/'), href);
  FUZZ_CHECK(!url.port || *url.port != (url.scheme == "http" ? 80 : 443), href);
  FUZZ_CHECK(is_printable_ascii(href), href);
  FUZZ_CHECK(url.request_url().find('#') == std::string::npos, href);
  FUZZ_CHECK(url.without_credentials().find('@') == std::string::npos ||
                 url.without_credentials().find('@') > url.without_credentials().find('/', 8),
             href);
  FUZZ_CHECK(url.same_origin(url), href);

  const auto again = veltra::parse_http_url(href);
  FUZZ_CHECK(again.has_value(), "the serialisation does not parse: " + href);
  FUZZ_CHECK(again->href() == href, "parsed again: " + href + " -> " + again->href());
  FUZZ_CHECK(again->same_origin(url), href);
  (void)veltra::percent_decode(url.username);
  (void)veltra::percent_decode(url.password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltra::fuzz::as_text(data, size);
  const auto whole = veltra::parse_http_url(text);
  if (whole) check_parsed(*whole);

  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto base = veltra::parse_http_url(text.substr(0, newline));
  if (!base) return 0;
  const auto resolved = veltra::parse_http_url(text.substr(newline + 1), &*base);
  if (!resolved) return 0;
  check_parsed(*resolved);
  // Resolving the serialisation against the same base changes nothing.
  const auto again = veltra::parse_http_url(resolved->href(), &*base);
  FUZZ_CHECK(again && again->href() == resolved->href(), resolved->href());
  return 0;
}
