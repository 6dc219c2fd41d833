#include "core/debug_string.hpp"

#include <cstdint>
#include <cstdio>

namespace veltra {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The shape of a sequence by its lead byte: its length, the range its second byte must lie in,
// and the lead's payload bits. Length 0: no sequence starts with this byte.
struct LeadByte {
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t bits = 0;
};

LeadByte lead_byte(std::uint8_t lead) {
  if (lead < 0x80) return {.length = 1, .bits = lead};
  if (lead >= 0xC2 && lead <= 0xDF) return {.length = 2, .bits = lead & 0x1Fu};
  if (lead >= 0xE0 && lead <= 0xEF) {
    LeadByte shape{.length = 3, .bits = lead & 0x0Fu};
    if (lead == 0xE0) shape.low = 0xA0;   // below: an overlong form
    if (lead == 0xED) shape.high = 0x9F;  // above: a surrogate
    return shape;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    LeadByte shape{.length = 4, .bits = lead & 0x07u};
    if (lead == 0xF0) shape.low = 0x90;   // below: an overlong form
    if (lead == 0xF4) shape.high = 0x8F;  // above: past U+10FFFF
    return shape;
  }
  return {};
}

// Calls visit(code point or nullopt, the sequence's bytes) for each sequence of `bytes` in turn.
template <typename Visit>
void for_each_sequence(std::string_view bytes, Visit visit) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Sequence sequence = decode_utf8(bytes, pos);
    visit(sequence.code_point, bytes.substr(pos, sequence.length));
    pos += sequence.length;
  }
}

// One character as a debug string writes it: quote, backslash and control characters (C0, DEL,
// C1) escaped, everything else as it is.
void append_escaped(std::string& out, char32_t code, std::string_view sequence) {
  switch (code) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
    char escaped[12];
    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(code));
    out += escaped;
  } else {
    out += sequence;
  }
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const LeadByte lead = lead_byte(byte(pos));
  if (lead.length == 0) return {std::nullopt, 1};
  char32_t code = lead.bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (pos + i >= bytes.size()) return {std::nullopt, i};
    const std::uint8_t b = byte(pos + i);
    const bool fits = i == 1 ? (b >= lead.low && b <= lead.high) : (b & 0xC0) == 0x80;
    if (!fits) return {std::nullopt, i};
    code = code << 6 | (b & 0x3Fu);
  }
  return {code, lead.length};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_sequence(bytes, [&](std::optional<char32_t> code, std::string_view sequence) {
    out += code ? sequence : kReplacement;
  });
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for_each_sequence(text, [&](std::optional<char32_t> code, std::string_view sequence) {
    if (code) {
      append_escaped(out, *code, sequence);
    } else {
      out += kReplacement;
    }
  });
  out.push_back('"');
  return out;
}

}  // namespace veltra
