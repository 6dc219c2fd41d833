// SHA-256 on OpenSSL's EVP interface.
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <string>

namespace veltra {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL only fails here when it cannot allocate or is misused; both are faults, not outcomes.
void require(int openssl_result, const char* what) {
  if (openssl_result != 1) throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

}  // namespace

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md) throw std::bad_alloc();
  require(EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr), "SHA-256 init");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  require(EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()), "SHA-256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length), "SHA-256 final");
  return digest;
}

}  // namespace veltra
