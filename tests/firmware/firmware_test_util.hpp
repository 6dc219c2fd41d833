#pragma once
// Helpers shared by the firmware tests: hex conversion and an AES-256-GCM sealer that produces
// images the way the firmware publisher does (ciphertext followed by the 16-byte tag).
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/crypto.hpp"
#include "firmware/firmware_key.hpp"

namespace veltra::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline Bytes from_text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline std::string to_string(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline FirmwareKey key_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  FirmwareKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// A key of our own for tests (not the publisher's key).
inline const FirmwareKey kTestKey =
    key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
inline constexpr std::string_view kTestNonce = "cafebabefacedbaddecaf888";

// AES-256-GCM encryption without additional data: ciphertext followed by the tag.
inline Bytes seal(const FirmwareKey& key, std::string_view nonce_hex,
                  std::span<const std::uint8_t> plain) {
  const Bytes nonce = from_hex(nonce_hex);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  Bytes sealed(plain.size() + kGcmTagSize);
  int length = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &length, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          sealed.data() + plain.size()) != 1) {
    throw std::runtime_error("test sealing failed");
  }
  return sealed;
}

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return to_hex(sha256(bytes));
}

}  // namespace veltra::testing
