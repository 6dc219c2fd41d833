// SHA-256 on CNG (BCrypt). The provider is opened explicitly: mingw-w64's headers lack the
// algorithm pseudo-handles.
#include "platform/sha256.hpp"

#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace veltra {

namespace {

// CNG fails here only when it cannot allocate or is misused; both are faults, not outcomes.
void require(NTSTATUS status, const char* what) {
  if (BCRYPT_SUCCESS(status)) return;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  throw std::runtime_error(std::string("BCrypt: ") + what + " failed (status " + code + ")");
}

struct AlgorithmClose {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct HashDestroy {
  void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};

}  // namespace

struct Sha256::Context {
  std::unique_ptr<void, AlgorithmClose> algorithm;
  std::unique_ptr<void, HashDestroy> hash;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  require(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "SHA-256 provider");
  context_->algorithm.reset(algorithm);
  // With no object buffer, CNG allocates the hash object itself (Windows 7 and later).
  BCRYPT_HASH_HANDLE hash = nullptr;
  require(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0), "SHA-256 init");
  context_->hash.reset(hash);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  constexpr std::size_t kLargest = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < kLargest ? bytes.size() : kLargest;
    require(BCryptHashData(context_->hash.get(), const_cast<PUCHAR>(bytes.data()),
                           static_cast<ULONG>(piece), 0),
            "SHA-256 update");
    bytes = bytes.subspan(piece);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  require(BCryptFinishHash(context_->hash.get(), digest.data(), digest.size(), 0), "SHA-256 final");
  return digest;
}

}  // namespace veltra
