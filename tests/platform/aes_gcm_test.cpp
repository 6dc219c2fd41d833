// AES-256-GCM decryption through the platform's seam (OpenSSL on Linux, CNG on Windows): the
// published AES-256 examples, messages cut around the implementations' 256 KiB chunks (the
// state carried from one chunk to the next), and forged messages, whose plaintext is wiped.
// Written without OpenSSL, so that it runs against either implementation.
#include "platform/aes_gcm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.hpp"

namespace veltra {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

struct Message {
  Bytes key, iv, ciphertext, tag;
};

struct Opened {
  bool authentic;
  Bytes plaintext;
  std::string fed_digest;  // hex of what the plaintext digest was fed
};

Opened open(const Message& m) {
  Opened opened{false, Bytes(m.ciphertext.size(), 0xEE), {}};
  Sha256 digest;
  opened.authentic =
      aes256_gcm_open(std::span<const std::uint8_t, kAes256KeySize>(m.key),
                      std::span<const std::uint8_t, kGcmIvSize>(m.iv), m.ciphertext,
                      std::span<const std::uint8_t, kGcmTagSize>(m.tag), opened.plaintext, &digest);
  opened.fed_digest = to_hex(digest.finish());
  return opened;
}

// ---- The GCM submission's AES-256 test cases without additional data (13 to 15)

TEST(AesGcmVectors, OpenThePublishedExamples) {
  const struct {
    const char *key, *iv, *plaintext, *ciphertext, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    const Opened opened = open({bytes_from_hex(c.key), bytes_from_hex(c.iv),
                                bytes_from_hex(c.ciphertext), bytes_from_hex(c.tag)});
    EXPECT_TRUE(opened.authentic) << c.tag;
    EXPECT_EQ(to_hex(opened.plaintext), c.plaintext) << c.tag;
    EXPECT_EQ(opened.fed_digest, to_hex(sha256(opened.plaintext))) << c.tag;
  }
}

// ---- Messages around the chunk size (256 KiB): ciphertext byte i is (131 i + 7) mod 256, under
// the key and IV of test case 15; tags and plaintext digests computed with another library.

Message patterned(std::size_t size, std::string_view tag) {
  Message m{bytes_from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
            bytes_from_hex("cafebabefacedbaddecaf888"), Bytes(size), bytes_from_hex(tag)};
  for (std::size_t i = 0; i < size; ++i)
    m.ciphertext[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return m;
}

struct SizedCase {
  std::size_t size;
  const char* tag;
  const char* plaintext_sha256;
};

constexpr std::size_t kChunk = 256 * 1024;
const SizedCase kSizedCases[] = {
    {1, "5f99b77e477b51e150493f0bdafe31e4",
     "9defb0a9e163278be0e05aa01b312ec78cfa3726869503385e76e3a4b7950648"},
    {17, "03e45e9a09e7f482298ea9970b6e4e37",
     "079251f6dbde2892c17c63f7f3d4866bd467dba03ab0706f249100bb6082fc2a"},
    {kChunk - 1, "4a2f73fe1d132ec4e9b8c989c69a9a42",
     "4aa1634646189d2669276a5da1c0d769c341c0218a6903e7207326329d0d824a"},
    {kChunk, "efb042b3f0344144a76afc31390062a7",
     "76e09936b935411baf71234a02f36496026cfafcba78d9d4bebfa05cc0d1c7de"},
    {kChunk + 1, "f2dcb975d7bc286b39af452d47d6ad27",
     "5b6c1be3b0f900f83c15025c514123fea9a859a213e92fc1d51857c7b24ed00b"},
    {2 * kChunk + 31, "8edf22e9a8c9126deecdc0873051dc23",
     "21d3fd87ab189d48e835f23aefc71c8472e43670bbc1699b77b0dc9c4a7d18e4"},
};

TEST(AesGcmChunks, MessagesOfEverySizeAroundAChunkOpenAndFeedTheDigestInOrder) {
  for (const auto& c : kSizedCases) {
    const Opened opened = open(patterned(c.size, c.tag));
    EXPECT_TRUE(opened.authentic) << c.size;
    EXPECT_EQ(to_hex(sha256(opened.plaintext)), c.plaintext_sha256) << c.size;
    EXPECT_EQ(opened.fed_digest, c.plaintext_sha256) << c.size;
  }
}

TEST(AesGcmChunks, ADigestIsOptional) {
  const SizedCase& c = kSizedCases[4];
  Message m = patterned(c.size, c.tag);
  Bytes plaintext(m.ciphertext.size());
  EXPECT_TRUE(aes256_gcm_open(std::span<const std::uint8_t, kAes256KeySize>(m.key),
                              std::span<const std::uint8_t, kGcmIvSize>(m.iv), m.ciphertext,
                              std::span<const std::uint8_t, kGcmTagSize>(m.tag), plaintext));
  EXPECT_EQ(to_hex(sha256(plaintext)), c.plaintext_sha256);
}

// ---- Forgeries: a changed tag bit, a changed ciphertext bit in the first or the last chunk,
// another IV. None is authentic, and nothing of the plaintext is left.

TEST(AesGcmForgery, AnyChangedBitIsRejectedAndThePlaintextWiped) {
  for (const auto& c : {kSizedCases[0], kSizedCases[3], kSizedCases[5]}) {
    const Message genuine = patterned(c.size, c.tag);
    const struct {
      const char* what;
      void (*change)(Message&);
    } forgeries[] = {
        {"tag", [](Message& m) { m.tag[0] ^= 0x01; }},
        {"last tag byte", [](Message& m) { m.tag[15] ^= 0x80; }},
        {"first ciphertext byte", [](Message& m) { m.ciphertext.front() ^= 0x01; }},
        {"last ciphertext byte", [](Message& m) { m.ciphertext.back() ^= 0x01; }},
        {"iv", [](Message& m) { m.iv[11] ^= 0x01; }},
    };
    for (const auto& forgery : forgeries) {
      Message forged = genuine;
      forgery.change(forged);
      const Opened opened = open(forged);
      EXPECT_FALSE(opened.authentic) << forgery.what << ", " << c.size << " bytes";
      EXPECT_TRUE(std::ranges::all_of(opened.plaintext, [](std::uint8_t b) { return b == 0; }))
          << forgery.what << ", " << c.size << " bytes";
    }
  }
}

TEST(AesGcmForgery, AnEmptyMessageWithAForgedTagIsRejected) {
  Message m{Bytes(32), Bytes(12), {}, bytes_from_hex("530f8afbc74536b9a963b4f1c4cb738c")};
  EXPECT_FALSE(open(m).authentic);
}

TEST(AesGcmMisuse, APlaintextBufferOfAnotherSizeThrows) {
  const Message m = patterned(17, kSizedCases[1].tag);
  Bytes plaintext(16);
  EXPECT_THROW(aes256_gcm_open(std::span<const std::uint8_t, kAes256KeySize>(m.key),
                               std::span<const std::uint8_t, kGcmIvSize>(m.iv), m.ciphertext,
                               std::span<const std::uint8_t, kGcmTagSize>(m.tag), plaintext),
               std::invalid_argument);
}

}  // namespace
}  // namespace veltra
