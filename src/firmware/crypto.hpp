#pragma once
// The two primitives firmware images need: AES-256-GCM decryption, on OpenSSL's EVP interface
// (which uses the processor's AES and carry-less multiply instructions), and SHA-256, the
// platform's (platform/sha256.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/hex.hpp"  // to_hex for digests
#include "platform/sha256.hpp"

namespace veltra {

inline constexpr std::size_t kGcmIvSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kAes256KeySize = 32;
// AES-256-GCM decryption (NIST SP 800-38D) with a 96-bit IV, no additional authenticated data
// and a 128-bit tag. Writes the plaintext of `ciphertext` to `plaintext` (same size) and, when
// `plaintext_digest` is given, feeds it the plaintext as it is produced, while the bytes are
// still in cache. Returns whether the tag is authentic; OpenSSL compares it in constant time.
// On a forged tag the plaintext buffer is wiped before returning, so none of it leaves.
bool aes256_gcm_open(std::span<const std::uint8_t, kAes256KeySize> key,
                     std::span<const std::uint8_t, kGcmIvSize> iv,
                     std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t, kGcmTagSize> tag,
                     std::span<std::uint8_t> plaintext, Sha256* plaintext_digest = nullptr);

}  // namespace veltra
