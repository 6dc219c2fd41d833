// decrypt_firmware on a 64 MiB image next to OpenSSL doing the same work on its own: AES-256-GCM
// decryption into a new buffer, then SHA-256 of the plaintext. Target: at most 1.1x OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "firmware/decrypt.hpp"

namespace {

using veltra::ByteBuffer;
using veltra::FirmwareKey;

constexpr std::size_t kImageSize = 64u << 20;
const FirmwareKey kKey = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const std::uint8_t kNonce[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce,
                                 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
// The same 12 bytes as kNonce, in the hex form decrypt_firmware_with_key takes. Change both
// together, or the tag check fails in the first benchmark.
constexpr const char* kNonceHex = "cafebabefacedbaddecaf888";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One sealed image shared by both benchmarks, so they decrypt identical bytes. The fixed seed
// makes the contents the same on every run.
struct Fixture {
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> body;  // ciphertext + tag
  std::string digest;

  Fixture() : plain(kImageSize) {
    std::mt19937_64 random(42);
    for (auto& byte : plain)
      byte = static_cast<std::uint8_t>(random());
    // GCM ciphertext is as long as its plaintext, so the body is 67,108,864 bytes plus a 16-byte
    // tag.
    body.resize(plain.size() + 16);
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    // The order matters: the tag can be read only after the final call, which adds no bytes in
    // GCM. The length arguments are int, so kImageSize has to stay below 2 GiB.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), kNonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body.data(), &length, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body.data() + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, body.data() + plain.size()) != 1) {
      throw std::runtime_error("sealing failed");
    }
    // Taken over the plaintext, not the sealed body, because it is compared with the decrypted
    // image.
    digest = veltra::to_hex(veltra::sha256(plain));
  }
};

// Built on the first call and then reused. Both benchmarks call this before their loops, which
// keeps the sealing out of the measured time.
const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

void BM_decrypt_firmware(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto image = veltra::decrypt_firmware_with_key(kKey, f.body, kNonceHex, f.digest);
    if (!image) state.SkipWithError(image.error().c_str());
    benchmark::DoNotOptimize(image->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

// OpenSSL alone: one decryption call over the whole body into a new buffer, the tag check, and
// one SHA-256 call over the plaintext.
void BM_openssl_gcm_then_sha256(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Allocated inside the loop so that the cost of a new buffer is timed too.
    ByteBuffer out(kImageSize);
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    std::uint8_t tag[16];
    // Copied out because the calls below take a non-const pointer and the fixture is const.
    std::copy(f.body.end() - 16, f.body.end(), tag);
    std::uint8_t digest[32];
    unsigned digest_length = 0;
    // Only the first kImageSize bytes are decrypted, leaving out the tag. The tag must be set
    // before the final call, which verifies it; the digest runs only if that succeeds.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), kNonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &length, f.body.data(),
                          static_cast<int>(kImageSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), tag, &length) != 1 ||
        EVP_Digest(out.data(), out.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("OpenSSL failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  // Counts plaintext bytes, as above, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

BENCHMARK(BM_decrypt_firmware)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_openssl_gcm_then_sha256)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
