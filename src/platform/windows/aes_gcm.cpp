// AES-256-GCM on CNG (BCrypt). Large images go through in chunks: chained calls
// (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG) carry the cipher's and the tag's state from one chunk to
// the next, so that each decrypted chunk is hashed while it is still in cache; the last call
// checks the tag. Wine 8 does not chain: it takes every call as a whole message and checks the
// tag each time, so the first of several calls fails there; the message then goes through in
// one call and is hashed after it.
#include "platform/aes_gcm.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "platform/windows/cng.hpp"

namespace veltra {

namespace {

using platform::windows::require;

// STATUS_AUTH_TAG_MISMATCH, which mingw-w64's ntstatus.h does not define.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// As on Linux: large enough to amortise the calls, small enough that a decrypted chunk is still
// in cache when it is hashed. Every call but the last must take whole 16-byte blocks.
constexpr std::size_t kChunkSize = 256 * 1024;
constexpr std::size_t kAesBlockSize = 16;
static_assert(kChunkSize % kAesBlockSize == 0);

struct KeyDestroy {
  void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, KeyDestroy>;

Key gcm_key(const platform::windows::Algorithm& algorithm,
            std::span<const std::uint8_t, kAes256KeySize> key) {
  require(BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
          "AES-256-GCM mode");
  // With no object buffer, CNG allocates the key object itself (Windows 7 and later).
  BCRYPT_KEY_HANDLE handle = nullptr;
  require(
      BCryptGenerateSymmetricKey(algorithm.get(), &handle, nullptr, 0,
                                 const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0),
      "AES-256-GCM key");
  return Key(handle);
}

// One decryption: the IV, the expected tag and, between chained calls, the partial tag (the MAC
// context) and the counter block (the IV buffer), all of which CNG takes through non-const
// pointers.
class Decryption {
 public:
  Decryption(BCRYPT_KEY_HANDLE key, std::span<const std::uint8_t, kGcmIvSize> iv,
             std::span<const std::uint8_t, kGcmTagSize> tag)
      : key_(key) {
    std::ranges::copy(iv, nonce_.begin());
    std::ranges::copy(tag, expected_.begin());
    BCRYPT_INIT_AUTH_MODE_INFO(info_);
    info_.pbNonce = nonce_.data();
    info_.cbNonce = static_cast<ULONG>(nonce_.size());
    info_.pbTag = expected_.data();
    info_.cbTag = static_cast<ULONG>(expected_.size());
    info_.pbMacContext = mac_context_.data();
    info_.cbMacContext = static_cast<ULONG>(mac_context_.size());
  }
  Decryption(const Decryption&) = delete;
  Decryption& operator=(const Decryption&) = delete;

  // Decrypts `input` (at most 4 GiB - 1 bytes) into `output`; with `more` to come, a chained
  // call (whole blocks only), else the last one, which checks the tag.
  NTSTATUS call(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, bool more) {
    if (more) {
      info_.dwFlags |= BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
    } else {
      info_.dwFlags &= ~static_cast<ULONG>(BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG);
    }
    std::uint8_t no_bytes = 0;
    ULONG written = 0;
    const auto length = static_cast<ULONG>(input.size());
    return BCryptDecrypt(key_, input.empty() ? &no_bytes : const_cast<PUCHAR>(input.data()), length,
                         &info_, chain_state_.data(), static_cast<ULONG>(chain_state_.size()),
                         output.empty() ? &no_bytes : output.data(), length, &written, 0);
  }

 private:
  BCRYPT_KEY_HANDLE key_;
  std::array<std::uint8_t, kGcmIvSize> nonce_;
  std::array<std::uint8_t, kGcmTagSize> expected_;
  std::array<std::uint8_t, kGcmTagSize> mac_context_{};
  std::array<std::uint8_t, kAesBlockSize> chain_state_{};
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info_;
};

bool forged(std::span<std::uint8_t> plaintext) {
  // CNG compared the tag itself (Windows' SymCrypt in constant time).
  if (!plaintext.empty()) SecureZeroMemory(plaintext.data(), plaintext.size());
  return false;
}

void feed(Sha256* digest, std::span<const std::uint8_t> plaintext) {
  if (!digest) return;
  for (std::size_t offset = 0; offset < plaintext.size(); offset += kChunkSize) {
    digest->update(plaintext.subspan(offset, std::min(kChunkSize, plaintext.size() - offset)));
  }
}

// The whole message in one call, then the digest: for a CNG that does not chain calls.
bool open_in_one_call(BCRYPT_KEY_HANDLE key, std::span<const std::uint8_t, kGcmIvSize> iv,
                      std::span<const std::uint8_t> ciphertext,
                      std::span<const std::uint8_t, kGcmTagSize> tag,
                      std::span<std::uint8_t> plaintext, Sha256* plaintext_digest) {
  if (ciphertext.size() > std::numeric_limits<ULONG>::max()) {
    throw std::length_error("AES-256-GCM: this CNG takes at most 4 GiB - 1 in one call");
  }
  Decryption whole(key, iv, tag);
  const NTSTATUS status = whole.call(ciphertext, plaintext, false);
  if (status == kAuthTagMismatch) return forged(plaintext);
  require(status, "AES-256-GCM decrypt");
  feed(plaintext_digest, plaintext);
  return true;
}

}  // namespace

bool aes256_gcm_open(std::span<const std::uint8_t, kAes256KeySize> key,
                     std::span<const std::uint8_t, kGcmIvSize> iv,
                     std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t, kGcmTagSize> tag,
                     std::span<std::uint8_t> plaintext, Sha256* plaintext_digest) {
  if (plaintext.size() != ciphertext.size()) {
    throw std::invalid_argument("aes256_gcm_open: plaintext and ciphertext sizes differ");
  }
  const platform::windows::Algorithm algorithm =
      platform::windows::open_algorithm(BCRYPT_AES_ALGORITHM, "AES provider");
  const Key key_handle = gcm_key(algorithm, key);
  Decryption chained(key_handle.get(), iv, tag);
  // One call at least: an empty ciphertext still has a tag to check.
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(kChunkSize, ciphertext.size() - offset);
    const bool more = offset + length < ciphertext.size();
    const NTSTATUS status =
        chained.call(ciphertext.subspan(offset, length), plaintext.subspan(offset, length), more);
    if (status == kAuthTagMismatch && !more) return forged(plaintext);
    // Only a CNG that checks the tag on every call answers so before the last one.
    if (status == kAuthTagMismatch && offset == 0) {
      return open_in_one_call(key_handle.get(), iv, ciphertext, tag, plaintext, plaintext_digest);
    }
    require(status, "AES-256-GCM decrypt");
    if (plaintext_digest && length) plaintext_digest->update(plaintext.subspan(offset, length));
    offset += length;
  } while (offset < ciphertext.size());
  return true;
}

}  // namespace veltra
