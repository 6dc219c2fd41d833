#pragma once
// SHA-256 (FIPS 180-4) of bytes given whole or piece by piece: the firmware image check, the
// updater's check of unpacked files, the simulated boards' flash digests and the file dialog's
// answers all hash through this one seam.
// Linux implements it on OpenSSL's EVP interface (which uses the processor's SHA instructions);
// a Windows port implements it on BCrypt. Failures of the library (it cannot allocate) are
// faults and throw.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace veltra {

inline constexpr std::size_t kSha256Size = 32;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Incremental SHA-256: update() any number of times, then finish() once.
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

inline Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

}  // namespace veltra
