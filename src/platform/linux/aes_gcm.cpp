// AES-256-GCM on OpenSSL's EVP interface.
#include "platform/aes_gcm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace veltra {

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Large enough to amortise the calls, small enough that a decrypted chunk is still in cache
// when it is hashed.
constexpr std::size_t kChunkSize = 256 * 1024;

// OpenSSL only fails here when it cannot allocate or is misused; both are faults, not outcomes.
void require(int openssl_result, const char* what) {
  if (openssl_result != 1) throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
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
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw std::bad_alloc();
  EVP_CIPHER_CTX* ctx = context.get();
  // The default GCM IV length is 96 bits, so no IV length control is needed.
  require(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data()),
          "AES-256-GCM init");

  for (std::size_t offset = 0; offset < ciphertext.size(); offset += kChunkSize) {
    const std::size_t length = std::min(kChunkSize, ciphertext.size() - offset);
    int written = 0;
    require(EVP_DecryptUpdate(ctx, plaintext.data() + offset, &written, ciphertext.data() + offset,
                              static_cast<int>(length)),
            "AES-256-GCM update");
    if (plaintext_digest) plaintext_digest->update(plaintext.subspan(offset, length));
  }

  // OpenSSL keeps its own copy of the expected tag and compares all 16 bytes with CRYPTO_memcmp.
  std::array<std::uint8_t, kGcmTagSize> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                              expected.data()),
          "AES-256-GCM set tag");
  std::uint8_t no_output[16];  // GCM writes nothing on final
  int final_length = 0;
  const bool authentic = EVP_DecryptFinal_ex(ctx, no_output, &final_length) == 1;
  if (!authentic && !plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return authentic;
}

}  // namespace veltra
