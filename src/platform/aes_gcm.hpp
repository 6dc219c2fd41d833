#pragma once
// AES-256-GCM decryption (NIST SP 800-38D), the cipher of firmware images. Linux implements it
// on OpenSSL's EVP interface (which uses the processor's AES and carry-less multiply
// instructions), Windows on CNG (BCrypt). Failures of the library (it cannot allocate, or is
// misused) are faults and throw; a forged tag is an outcome.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sha256.hpp"

namespace veltra {

inline constexpr std::size_t kGcmIvSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kAes256KeySize = 32;

// AES-256-GCM decryption with a 96-bit IV, no additional authenticated data and a 128-bit tag.
// Writes the plaintext of `ciphertext` to `plaintext` (same size, else std::invalid_argument)
// and, when `plaintext_digest` is given, feeds it the plaintext as it is produced, chunk by
// chunk, while the bytes are still in cache. Returns whether the tag is authentic; the tag is
// compared in constant time. On a forged tag the plaintext buffer is wiped before returning, so
// none of it leaves (the digest has seen it: a caller drops the digest with the image).
bool aes256_gcm_open(std::span<const std::uint8_t, kAes256KeySize> key,
                     std::span<const std::uint8_t, kGcmIvSize> iv,
                     std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t, kGcmTagSize> tag,
                     std::span<std::uint8_t> plaintext, Sha256* plaintext_digest = nullptr);

}  // namespace veltra
