#include "firmware/decrypt.hpp"

#include <optional>
#include <string>

namespace veltra {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// UTF-8 continuation bytes have the form 10xxxxxx, which lets a sequence be delimited from either
// side.
bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The code point encoded by the UTF-8 sequence `bytes` (one whole sequence), or U+FFFD.
char32_t decode(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return lead;
  const std::size_t length = bytes.size();
  if (length < 2 || length > 4) return 0xFFFD;
  char32_t value = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return value;
}

std::size_t leading_sequence_length(std::string_view text) {
  std::size_t length = 1;
  while (length < text.size() && length < 4 && is_continuation(text[length]))
    ++length;
  return length;
}

// Steps back over continuation bytes to the lead byte, at most four bytes in all: for a text
// ending in E2 80 89 it passes 89 and 80 and stops at E2 with length 3.
std::size_t trailing_sequence_length(std::string_view text) {
  std::size_t length = 1;
  while (length < text.size() && length < 4 && is_continuation(text[text.size() - length])) {
    ++length;
  }
  return length;
}

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// White space around the expected digest and its letter case do not matter.
Status compare_digest(const Sha256Digest& actual, std::string_view digest_text) {
  if (to_hex(actual) != ascii_lower(trim_unicode_white_space(digest_text))) {
    return fail(std::string(contract::text::digest_mismatch));
  }
  return {};
}

Result<ByteBuffer> open_and_check(const FirmwareKey& key, std::span<const std::uint8_t> body,
                                  const GcmNonce& nonce, std::string_view digest_text) {
  if (body.size() < kGcmTagSize) return fail(std::string(contract::text::decryption_failed));
  const auto ciphertext = body.first(body.size() - kGcmTagSize);
  const auto tag = body.last<kGcmTagSize>();

  // Decrypt straight from the body into the image buffer, hashing each chunk as it comes out.
  ByteBuffer image(ciphertext.size());
  Sha256 digest;
  if (!aes256_gcm_open(key, nonce, ciphertext, tag, image, &digest)) {
    return fail(std::string(contract::text::decryption_failed));
  }
  if (auto matched = compare_digest(digest.finish(), digest_text); !matched) {
    return fail(matched.error());
  }
  return image;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = leading_sequence_length(text);
    if (!is_white_space(decode(text.substr(0, length)))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t length = trailing_sequence_length(text);
    if (!is_white_space(decode(text.substr(text.size() - length)))) break;
    text.remove_suffix(length);
  }
  return text;
}

Status check_image_digest(std::span<const std::uint8_t> image, std::string_view digest_text) {
  Sha256 digest;
  digest.update(image);
  return compare_digest(digest.finish(), digest_text);
}

Result<GcmNonce> parse_nonce(std::string_view text) {
  const std::string_view hex = trim_unicode_white_space(text);
  if (hex.size() % 2 != 0) return fail(std::string(contract::text::bad_nonce_hex));
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto high = hex_value(hex[i]);
    const auto low = hex_value(hex[i + 1]);
    if (!high || !low) return fail(std::string(contract::text::bad_nonce_hex));
    bytes.push_back(static_cast<char>((*high << 4) | *low));
  }
  GcmNonce nonce{};
  if (bytes.size() != nonce.size()) return fail(std::string(contract::text::nonce_size));
  for (std::size_t i = 0; i < nonce.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(bytes[i]);
  return nonce;
}

Result<ByteBuffer> decrypt_firmware_with_key(const FirmwareKey& key,
                                             std::span<const std::uint8_t> body,
                                             std::string_view nonce_text,
                                             std::string_view digest_text) {
  const auto nonce = parse_nonce(nonce_text);
  if (!nonce) return fail(nonce.error());
  return open_and_check(key, body, *nonce, digest_text);
}

Result<ByteBuffer> decrypt_firmware(std::span<const std::uint8_t> body, std::string_view nonce_text,
                                    std::string_view digest_text,
                                    const std::optional<FirmwareKey>& key) {
  const auto nonce = parse_nonce(nonce_text);
  if (!nonce) return fail(nonce.error());
  if (!key) return fail(std::string(contract::text::no_firmware_key));
  return open_and_check(*key, body, *nonce, digest_text);
}

}  // namespace veltra
