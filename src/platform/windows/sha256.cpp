// SHA-256 on CNG (BCrypt).
#include "platform/sha256.hpp"

#include <limits>

#include "platform/windows/cng.hpp"

namespace veltra {

namespace {

using platform::windows::require;

struct HashDestroy {
  void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};

}  // namespace

// Members are destroyed in reverse order, so the hash goes before the provider it was created
// from; keep algorithm first.
struct Sha256::Context {
  platform::windows::Algorithm algorithm;
  std::unique_ptr<void, HashDestroy> hash;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->algorithm =
      platform::windows::open_algorithm(BCRYPT_SHA256_ALGORITHM, "SHA-256 provider");
  // With no object buffer, CNG allocates the hash object itself (Windows 7 and later).
  BCRYPT_HASH_HANDLE hash = nullptr;
  require(BCryptCreateHash(context_->algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0),
          "SHA-256 init");
  context_->hash.reset(hash);
}

// Defined here because destroying context_ needs the complete Context.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  constexpr std::size_t kLargest = std::numeric_limits<ULONG>::max();
  while (!bytes.empty()) {
    // With 5 GiB of input, the first piece is 4 GiB - 1 bytes and the second is 1 GiB + 1. Empty
    // input makes no call.
    const std::size_t piece = bytes.size() < kLargest ? bytes.size() : kLargest;
    require(BCryptHashData(context_->hash.get(), const_cast<PUCHAR>(bytes.data()),
                           static_cast<ULONG>(piece), 0),
            "SHA-256 update");
    bytes = bytes.subspan(piece);
  }
}

// Ends the hash: it was created without the reusable flag, so neither update nor a second finish
// may follow on this object. CNG also wants the output size to equal the hash length exactly.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  require(BCryptFinishHash(context_->hash.get(), digest.data(), digest.size(), 0), "SHA-256 final");
  return digest;
}

}  // namespace veltra
