#pragma once
// Decryption and integrity check of an encrypted firmware image.
//
// An encrypted image is the AES-256-GCM ciphertext of the plain image followed by the 16-byte
// tag; the 12-byte nonce travels separately as hex text, and the caller also supplies the
// SHA-256 of the plain image as hex text.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "config/contract.hpp"
#include "firmware/byte_buffer.hpp"
#include "firmware/crypto.hpp"
#include "firmware/firmware_key.hpp"

namespace veltra {

using GcmNonce = std::array<std::uint8_t, kGcmIvSize>;

// The nonce text with surrounding Unicode white space removed, as 12 bytes.
Result<GcmNonce> parse_nonce(std::string_view text);

// The text without leading and trailing Unicode white space (the text is UTF-8).
std::string_view trim_unicode_white_space(std::string_view text);

// Compares the SHA-256 of a plain image with `digest_text` as decryption does: white space
// around the text and letter case do not matter; fails with contract::text::digest_mismatch.
Status check_image_digest(std::span<const std::uint8_t> image, std::string_view digest_text);

// Checks the nonce, decrypts and authenticates `body` with `key`, and compares the SHA-256 of
// the plain image with `digest_text` (white space around it and letter case do not matter).
// Returns the plain image, body size less 16 bytes, in a new buffer; `body` is only read.
Result<ByteBuffer> decrypt_firmware_with_key(const FirmwareKey& key,
                                             std::span<const std::uint8_t> body,
                                             std::string_view nonce_text,
                                             std::string_view digest_text);

// The same with `key`, by default the key this build carries. Without a key the nonce is still
// checked first, then the image is refused with contract::text::no_firmware_key.
Result<ByteBuffer> decrypt_firmware(std::span<const std::uint8_t> body, std::string_view nonce_text,
                                    std::string_view digest_text,
                                    const std::optional<FirmwareKey>& key = build_firmware_key());

}  // namespace veltra
