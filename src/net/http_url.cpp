/*
 * Turns text typed or received as an http or https URL, absolute or relative to a base, into an
 * HttpUrl whose parts are already normalised, and writes such a URL back out as text.
 * parse_http_url cleans the input, takes the scheme off and hands the rest to parse_relative or
 * parse_authority. Both end in parse_path_query_fragment, which cuts from the back and fills path,
 * query and fragment. The rest of the code leans on that normal form: comparing origins,
 * recognising loopback hosts and resolving against a base work on plain strings and would go wrong
 * on parts that had not been through the parser.
 */
#include "net/http_url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "platform/idna.hpp"

namespace veltra {

namespace {

using Failure = std::unexpected<UrlError>;
const Failure kInvalid{UrlError::Invalid};

// The character tests are written out because std::isalpha and its kin depend on the locale and
// are undefined for a negative char, which a UTF-8 byte can be.
bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_slash(char c) {
  return c == '/' || c == '\\';
}

// Serves every radix: callers compare the result with their own limit, so 'a' gives 10 and is
// refused in a decimal or octal number. The -1 also covers the '\0' that parse_ipv6 reads past its
// end.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// ---- percent-encode sets ------------------------------------------------------------------

bool in_c0_control_set(unsigned char c) {
  // Taking an unsigned char matters: bytes from 0x80 up count as large values and are encoded one
  // by one, so "é" in UTF-8 becomes "%C3%A9". The sets below all build on this one, and none of
  // them holds '%', so an escape already in the input is kept and not encoded twice.
  return c < 0x20 || c > 0x7E;
}

// '#' is left out: the fragment starts at the first '#', and later ones are ordinary characters in
// it.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_special_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '\'';
}

bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

// ':' and '@' are in the set so that the written "user:pass@host" splits in one place only: the
// password "a:b" is stored as "a%3Ab".
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// ---- hosts --------------------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator) {
  // The parts are views into the caller's text, which must outlive them. There is at least one
  // part, empty for empty text, so callers may use back() without a check.
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values beyond 2^32 are
// clamped so that they still fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // "0x" with nothing after it leaves no digits to read and counts as 0. A lone "0" is too short
    // for either prefix and is read as decimal.
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit(c);
    // The prefix has fixed the radix by now, so "08" fails here: 8 is no octal digit.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Decides whether parse_host must treat a name as an IPv4 address. Only the last part counts, with
// one trailing dot ignored: "1.2.3.foo" stays a domain, while "example.1" goes to parse_ipv4 and
// is refused there.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even if they are no valid number: "a.09" must reach parse_ipv4 and
  // fail, not pass as a domain because 09 is bad octal.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave, and returns
// the address as four decimal parts. Different spellings of an address thus end up as the same
// host string.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text.push_back('.');
    text += std::to_string((address >> shift) & 0xFF);
  }
  return text;
}

// Reads the text between the brackets into eight 16-bit pieces. Pieces go in from the left as they
// are read; if "::" occurred, those after it are moved to the right end once their number is
// known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int piece_index = 0;
  // The index of the first piece after "::", or -1 while none has been seen. A second "::" is
  // refused, as the length of each gap would be unknown.
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives '\0', which is no digit, dot or colon, so the checks below need no
  // bounds tests of their own.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (p < input.size()) {
    // Keeps the write at the bottom of the loop inside the array. "::" moves the index on too, so
    // it stands for at least one zero piece.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex_digit(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      // The address takes two pieces, so at most six may come before it.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" cannot be taken for octal here,
            // unlike in parse_ipv4_number.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece, the first in the high byte: "1.2" gives 1, then 1 * 0x100 + 2
        // = 0x0102. The index moves on after the second and the fourth.
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The inner loop has read to the end of the input, so nothing can follow the IPv4 part.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' must have a piece after it: "1:" fails here, while in "1::" the second colon
      // is still to come and is handled at the top of the loop.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    pieces[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first, swapping them with zeros. For "1::2"
    // the pieces are 1, 0, 2 with compress = 2 and piece_index = 3, so there is one swap, of
    // pieces 2 and 7, giving 1:0:0:0:0:0:0:2.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[piece_index], pieces[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }
  return pieces;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 means that a lone zero piece is written as "0". As a later run has to be longer
  // to win, the first of equal runs is kept.
  int best = 1;
  for (int i = 0; i < 8;) {
    int end = i;
    while (end < 8 && pieces[end] == 0)
      ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // After an earlier piece its ':' is already written, so one more makes "::"; at the very
      // start both are needed. Eight zero pieces come out as "[::]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::string piece;
    // Puts hexadecimal digits in front until the value is used up, so there are no leading zeros;
    // testing for an empty piece makes 0 come out as one digit.
    for (unsigned v = pieces[i]; v != 0 || piece.empty(); v >>= 4)
      piece.insert(0, 1, kHex[v & 0xF]);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// A domain with non-ASCII characters in its ASCII form (punycode for the registry), through
// the platform's IDNA (platform/idna.hpp: UTS #46 non-transitional on Linux, IDNA2003 on
// Windows, which maps "faß.de" to "fass.de").
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // An ASCII name is only lower-cased and does not go through the platform's conversion, so it
  // cannot fail here.
  if (ascii) return ascii_lower(domain);
  const Result<std::string> converted = platform::idna_to_ascii(domain);
  if (!converted) return std::nullopt;
  return ascii_lower(*converted);
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         c == 0x7F;
}

// Returns the host in the one form that same_origin and is_loopback compare: lower-case ASCII
// name, four-part IPv4 or bracketed IPv6. An empty host is refused.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    const auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  // Decoding comes first so that the checks see the real characters. "a%2Fb" becomes "a/b" and is
  // refused for its '/', and an escape cannot hide a character that would change where the host
  // ends when the URL is written out.
  const auto domain = domain_to_ascii(percent_decode(input));
  if (!domain || domain->empty()) return std::nullopt;
  for (char c : *domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // From here the name is an IPv4 address or nothing: a failure refuses the host and does not fall
  // back to a domain.
  if (ends_in_a_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

// ---- path, query, fragment ---------------------------------------------------------------

bool is_single_dot(std::string_view segment) {
  // Paths are kept encoded, so the escaped spellings of a dot have to be recognised beside the
  // plain one, here and in is_double_dot.
  return segment == "." || ascii_lower(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Splits the path of a parsed URL, which starts with '/'; an empty path would make substr throw.
// "/a/b" gives "a" and "b", and "/" gives one empty segment, so the result is never empty and
// parse_relative may drop its last element.
std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segments;
  for (std::string_view part : split(std::string_view(path).substr(1), '/')) {
    segments.emplace_back(part);
  }
  return segments;
}

// Appends the segments of `input` (a path without query and fragment) to `segments`.
void parse_path(std::string_view input, std::vector<std::string>& segments) {
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool at_end = i == input.size();
    if (!at_end && !is_slash(input[i])) {
      // Segments are encoded as they are collected, one byte at a time; this leaves "%2e" as it is
      // for the dot tests.
      buffer += percent_encode(input.substr(i, 1), in_path_set);
      continue;
    }
    if (is_double_dot(buffer)) {
      // ".." at the root has nothing to remove and is ignored: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end names a directory, and the empty segment keeps its final slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    buffer.clear();
    if (at_end) return;
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string path;
  for (const auto& segment : segments)
    path += "/" + segment;
  return path.empty() ? "/" : path;
}

// Parses what follows the authority, or the whole of a path-relative reference: an optional
// path (appended to `segments`), then "?query" and "#fragment".
void parse_path_query_fragment(std::string_view rest, std::vector<std::string> segments,
                               HttpUrl& url) {
  // The fragment must be cut off before the query is looked for: in "a#b?c" the '?' belongs to the
  // fragment, and there is no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), in_special_query_set);
    rest = rest.substr(0, question);
  }
  // A reference of only "?query" or "#fragment" keeps the base's path.
  if (!rest.empty() || segments.empty()) {
    // Segments are what follows each slash, so the first slash is taken off; otherwise "/a" would
    // gain an empty segment and come out as "//a". Only one goes: further slashes are part of the
    // path.
    if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    parse_path(rest, segments);
  }
  url.path = join_path(segments);
}

// ---- authority ----------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Also serves as the list of supported schemes: parse_http_url refuses a scheme that has no port
  // here.
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Parses "user:pass@host:port" followed by the path, query and fragment.
std::expected<HttpUrl, UrlError> parse_authority(std::string scheme, std::string_view rest) {
  HttpUrl url;
  url.scheme = std::move(scheme);
  const std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  // The last '@' separates the host. Earlier ones belong to the user name or password and are
  // encoded: "a@b@host" has the user name "a%40b".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
    }
    authority.remove_prefix(at + 1);
  }

  // The port separator is the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const auto host = parse_host(authority.substr(0, colon));
  if (!host) return kInvalid;
  url.host = *host;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return kInvalid;
    // "host:" with nothing after the colon is accepted and means the default port.
    if (!port.empty()) {
      unsigned long value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so a long row of digits cannot overflow the value.
        if (value > 65535) return kInvalid;
      }
      if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
    }
  }
  parse_path_query_fragment(rest, {}, url);
  return url;
}

std::string_view skip_slashes(std::string_view text) {
  while (!text.empty() && is_slash(text.front()))
    text.remove_prefix(1);
  return text;
}

// Resolves a reference without scheme (or with the base's scheme) against `base`.
std::expected<HttpUrl, UrlError> parse_relative(std::string_view rest, const HttpUrl& base) {
  // "//host/path" names a new authority and takes only the scheme from the base; the base's user
  // name, password and port are not carried over.
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    return parse_authority(base.scheme, skip_slashes(rest));
  }
  // Every other reference stays on the base's host and keeps its port, user name and password.
  // What is replaced from here on is the path, query and fragment.
  HttpUrl url = base;
  url.fragment.reset();
  // An empty reference is the base without its fragment; the query stays. The same holds for a
  // reference of only "#fragment", which is why both are handled before the query is reset.
  if (rest.empty()) return url;
  if (rest.front() == '#') {
    url.fragment = percent_encode(rest.substr(1), in_fragment_set);
    return url;
  }
  url.query.reset();
  if (rest.front() == '?') {
    parse_path_query_fragment(rest, path_segments(base.path), url);
    return url;
  }
  // A reference that starts with a slash replaces the whole path, so it starts from no segments.
  // Against "/a/b", "c" gives "/a/c" and "/c" gives "/c".
  std::vector<std::string> segments;
  if (!is_slash(rest.front())) {
    segments = path_segments(base.path);
    segments.pop_back();  // the reference replaces the base's last segment
  }
  parse_path_query_fragment(rest, std::move(segments), url);
  return url;
}

// The input with leading and trailing C0 controls and spaces removed, and without any tab or
// newline.
std::string clean_input(std::string_view input) {
  // The casts keep UTF-8 bytes from being trimmed: as a signed char they would be negative and
  // pass the test.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string cleaned;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

// Takes "scheme:" off the front of a cleaned input; nullopt (and nothing taken) when there is none.
std::optional<std::string> take_scheme(std::string_view& text) {
  // A scheme must start with a letter, and the scan stops at the first character no scheme may
  // hold. "a/b:c" therefore has no scheme, whereas "localhost:8080" has the scheme "localhost",
  // which parse_http_url reports as unsupported.
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  std::string scheme = ascii_lower(text.substr(0, i));
  text.remove_prefix(i + 1);
  return scheme;
}

}  // namespace

// Decodes in one pass and does not look at its own output again: "%2541" gives "%41". A '%'
// without two hexadecimal digits after it is kept as it stands. The result is raw bytes and may
// hold controls, NUL or invalid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Gives 0 for a scheme without a known port, which a URL from the parser cannot have.
std::uint16_t HttpUrl::port_or_default() const {
  return port ? *port : default_port(scheme).value_or(0);
}

std::string HttpUrl::href() const {
  std::string text = scheme + "://";
  if (has_credentials()) {
    text += username;
    if (!password.empty()) text += ":" + password;
    text += "@";
  }
  text += without_credentials().substr(scheme.size() + 3);
  return text;
}

std::string HttpUrl::without_credentials() const {
  std::string text = request_url();
  if (fragment) text += "#" + *fragment;
  return text;
}

// Has neither credentials nor fragment. The parts are joined as stored, since they were encoded
// when parsed; encoding or decoding them here would change the URL.
std::string HttpUrl::request_url() const {
  std::string text = scheme + "://" + host;
  if (port) text += ":" + std::to_string(*port);
  text += path;
  if (query) text += "?" + *query;
  return text;
}

// Plain string comparison is enough because scheme and host are normalised. The effective ports
// are compared, so a missing port equals the scheme's default; user name, password and path play
// no part.
bool HttpUrl::same_origin(const HttpUrl& other) const {
  return scheme == other.scheme && host == other.host &&
         port_or_default() == other.port_or_default();
}

bool HttpUrl::is_loopback() const {
  // Hosts are serialised: lower case, IPv4 in four decimal parts, IPv6 compressed in brackets.
  // A domain may start with "127." too, but never ends in a number (the parser takes such a
  // name as an IPv4 address), so only digits and dots make an address.
  const bool ipv4 =
      std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  return host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."));
}

std::optional<std::string> url_scheme(std::string_view raw_input) {
  // The cleaned copy needs a name of its own, because the view below points into it. The scheme is
  // returned as a separate string.
  const std::string input = clean_input(raw_input);
  std::string_view text = input;
  return take_scheme(text);
}

std::expected<HttpUrl, UrlError> parse_http_url(std::string_view raw_input, const HttpUrl* base) {
  const std::string input = clean_input(raw_input);
  std::string_view text = input;

  const std::optional<std::string> scheme = take_scheme(text);
  if (!scheme) {
    if (!base) return kInvalid;
    return parse_relative(text, *base);
  }
  if (!default_port(*scheme)) return Failure(UrlError::UnsupportedScheme);
  // "http:path" relative to an http base keeps the base's host.
  if (base && base->scheme == *scheme) return parse_relative(text, *base);
  // Reached without a base or with one of another scheme. The slashes are optional here:
  // "https:example.com/x" has the host "example.com".
  return parse_authority(*scheme, skip_slashes(text));
}

}  // namespace veltra
