#pragma once
// The two primitives firmware images need: AES-256-GCM decryption and SHA-256, on OpenSSL's EVP
// interface (which uses the processor's AES, carry-less multiply and SHA instructions).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/hex.hpp"  // to_hex for digests

namespace veltra {

inline constexpr std::size_t kGcmIvSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kSha256Size = 32;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Incremental SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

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
