/*
 * Turns path bytes into valid UTF-8 text and back without loss, and builds the filesystem path
 * from such bytes. Both directions walk the input with decode_utf8 and share one range test: what
 * the encoder writes as an escape is exactly what the decoder takes for one.
 */
#include "core/bridge_path.hpp"

#include "core/debug_string.hpp"

namespace veltra {

namespace {

constexpr char32_t kByteBase = 0xEF00;  // U+EF80–U+EFFF: the bytes 0x80–0xFF

bool is_byte_character(char32_t c) {
  return c >= kByteBase + 0x80 && c <= kByteBase + 0xFF;
}

void append_utf8(std::string& out, char32_t c) {
  // Only the three-byte range is needed here (U+0800–U+FFFF).
  out.push_back(static_cast<char>(0xE0 | (c >> 12)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

}  // namespace

std::string path_to_bridge_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t at = 0; at < path.size();) {
    const Utf8Sequence sequence = decode_utf8(path, at);
    // Valid sequences stay, unless they could be read back as escaped bytes.
    const bool keep = sequence.code_point && !is_byte_character(*sequence.code_point);
    // An invalid sequence is escaped one byte at a time, and decoding starts again at the very
    // next byte.
    const std::size_t length = sequence.code_point ? sequence.length : 1;
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(path[at + i]);
      if (keep) {
        out.push_back(static_cast<char>(byte));
      } else {
        // The byte 0xFF becomes U+EFFF, written EE BF BF. A genuine U+EF80 in the path (EE BE 80)
        // becomes three such characters, nine bytes in all.
        append_utf8(out, kByteBase + byte);  // every such byte is 0x80 or above
      }
    }
    at += length;
  }
  return out;
}

std::string path_from_bridge_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, at);
    if (sequence.code_point && is_byte_character(*sequence.code_point)) {
      // The range test keeps the difference within 0x80–0xFF, so it fits one byte.
      out.push_back(static_cast<char>(*sequence.code_point - kByteBase));
    } else {
      out.append(text.substr(at, sequence.length));
    }
    at += sequence.length;
  }
  return out;
}

std::filesystem::path file_path(std::string_view bytes) {
#ifdef _WIN32
  // A path built from char8_t text is read as UTF-8, whatever the code page.
  return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
#else
  return std::filesystem::path(std::string(bytes));
#endif
}

}  // namespace veltra
