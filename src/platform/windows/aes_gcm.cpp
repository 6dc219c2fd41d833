// AES-256-GCM on CNG (BCrypt). Large images go through in chunks: chained calls
// (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG) carry the cipher's and the tag's state from one chunk to
// the next, so that each decrypted chunk is hashed while it is still in cache; the last call
// checks the tag.
#include "platform/aes_gcm.hpp"

#include <algorithm>
#include <array>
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
  require(BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
          "AES-256-GCM mode");
  // With no object buffer, CNG allocates the key object itself (Windows 7 and later).
  BCRYPT_KEY_HANDLE raw_key = nullptr;
  require(
      BCryptGenerateSymmetricKey(algorithm.get(), &raw_key, nullptr, 0,
                                 const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0),
      "AES-256-GCM key");
  const Key key_handle(raw_key);

  // CNG takes the IV and the tag through non-const pointers; it reads them only.
  std::array<std::uint8_t, kGcmIvSize> nonce;
  std::ranges::copy(iv, nonce.begin());
  std::array<std::uint8_t, kGcmTagSize> expected;
  std::ranges::copy(tag, expected.begin());
  // Between chained calls CNG keeps the partial tag in the MAC context and the counter block in
  // the IV buffer: both belong to this one decryption.
  std::array<std::uint8_t, kGcmTagSize> mac_context{};
  std::array<std::uint8_t, kAesBlockSize> chain_state{};
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce.data();
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = expected.data();
  info.cbTag = static_cast<ULONG>(expected.size());
  info.pbMacContext = mac_context.data();
  info.cbMacContext = static_cast<ULONG>(mac_context.size());
  info.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;

  // One call at least: an empty ciphertext still has a tag to check.
  std::uint8_t no_bytes = 0;
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(kChunkSize, ciphertext.size() - offset);
    const bool last = offset + length == ciphertext.size();
    if (last) info.dwFlags &= ~static_cast<ULONG>(BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG);
    PUCHAR input = length ? const_cast<PUCHAR>(ciphertext.data() + offset) : &no_bytes;
    PUCHAR output = length ? plaintext.data() + offset : &no_bytes;
    ULONG written = 0;
    const NTSTATUS status = BCryptDecrypt(
        key_handle.get(), input, static_cast<ULONG>(length), &info, chain_state.data(),
        static_cast<ULONG>(chain_state.size()), output, static_cast<ULONG>(length), &written, 0);
    if (last && status == kAuthTagMismatch) {
      // CNG compared the tag itself (Windows' SymCrypt in constant time).
      if (!plaintext.empty()) SecureZeroMemory(plaintext.data(), plaintext.size());
      return false;
    }
    require(status, "AES-256-GCM decrypt");
    if (plaintext_digest && length) plaintext_digest->update(plaintext.subspan(offset, length));
    offset += length;
  } while (offset < ciphertext.size());
  return true;
}

}  // namespace veltra
