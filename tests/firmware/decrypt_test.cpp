// Decryption and integrity check of firmware images: the primitives against published vectors,
// then the image rules (nonce text, body size, tampering, digest text).
#include "firmware/decrypt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_test_util.hpp"

namespace veltra {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::from_text;
using testing::kTestKey;
using testing::kTestNonce;
using testing::seal;
using testing::sha256_hex;

// ---- NIST SP 800-38D decryption vectors (CAVP gcmDecrypt256: 96-bit IV, no AAD, 128-bit tag)

struct GcmVector {
  // All fields are hex text. The iv goes in unchanged as the nonce text, the others are decoded
  // first.
  const char* key;
  const char* iv;
  const char* ciphertext;
  const char* tag;
  const char* plaintext;  // nullptr: the tag must be rejected
};

// The entries come in pairs, one accepted and one rejected, with ciphertexts of 0, 16, 13, 32 and
// 51 bytes. 13 and 51 are not multiples of the 16-byte AES block, so they also cover a partial
// last block.
const GcmVector kGcmVectors[] = {
    {"f5a2b27c74355872eb3ef6c5feafaa740e6ae990d9d48c3bd9bb8235e589f010", "58d2240f580a31c1d24948e9",
     "", "15e051a5e4a5f5da6cea92e2ebee5bac", ""},
    {"e5a8123f2e2e007d4e379ba114a2fb66e6613f57c72d4e4f024964053028a831", "51e43385bf533e168427e1ad",
     "", "38fe845c66e66bdd884c2aecafd280e6", nullptr},
    {"4c8ebfe1444ec1b2d503c6986659af2c94fafe945f72c1e8486a5acfedb8a0f8", "473360e0ad24889959858995",
     "d2c78110ac7e8f107c0df0570bd7c90c", "c26a379b6d98ef2852ead8ce83a833a7",
     "7789b41cb3ee548814ca0b388c10b343"},
    {"c997768e2d14e3d38259667a6649079de77beb4543589771e5068e6cd7cd0b14", "835090aed9552dbdd45277e2",
     "9f6607d68e22ccf21928db0986be126e", "f32617f67c574fd9f44ef76ff880ab9f", nullptr},
    {"a71dac1377a3bf5d7fb1b5e36bee70d2e01de2a84a1c1009ba7448f7f26131dc", "c5b60dda3f333b1146e9da7c",
     "43af49ec1ae3738a20755034d6", "6f80b6ef2d8830a55eb63680a8dff9e0",
     "5b87141335f2becac1a559e05f"},
    {"8b37c4b8cf634704920059866ad96c49e9da502c63fca4a3a7a4dcec74cb0610", "cb59344d2b06c4ae57cd0ea4",
     "66ab935c93555e786b775637a3", "d8733acbb564d8afaa99d7ca2e2f92a9", nullptr},
    {"c3d99825f2181f4808acd2068eac7441a65bd428f14d2aab43fefc0129091139", "cafabd9672ca6c79a2fbdc22",
     "84e5f23f95648fa247cb28eef53abec947dbf05ac953734618111583840bd980",
     "79651c875f7941793d42bbd0af1cce7c",
     "25431587e9ecffc7c37f8d6d52a9bc3310651d46fb0e3bad2726c8f2db653749"},
    {"a6da42afcc5b86f989910f7d27f29362a4e4a07ab9b7090d5820cbf97faf0729", "fa099d57bdcec5b25ee2e20d",
     "c70900c56aaedf2af746e834d39af7eed53b86b1e832d9f72bcf35ecf8144282",
     "44d3f379ca0c4afa71b147bc84d49143", nullptr},
    {"4433db5fe066960bdd4e1d4d418b641c14bfcef9d574e29dcd0995352850f1eb", "0e396446655582838f27f72f",
     "b0d254abe43bdb563ead669192c1e57e9a85c51dba0f1c8501d1ce92273f1ce7e140dcfac94757fabb128caad169"
     "12cead0607",
     "ffd0b02c92dbfcfbe9d58f7ff9e6f506",
     "d602c06b947abe06cf6aa2c5c1562e29062ad6220da9bc9c25d66a60bd85a80d4fbcc1fb4919b6566be35af9819a"
     "ba836b8b47"},
    {"28ae911ee685872d906de12d7696351df8ef2234a74a95efa4ea15b327338fe0", "2fe6a815d4865181fade5fac",
     "1168442ef64656ef6577fb42c1919c84aae856388e4db9945bb8c9b8412bbe6458bc400444d5d2bf2630f83468f6"
     "6f9e46e790",
     "b75f616fd1a3d6563b62b899e5a7e522", nullptr},
};

TEST(GcmVectors, KeyedCoreDecryptsOrRejectsEachVector) {
  for (const GcmVector& v : kGcmVectors) {
    SCOPED_TRACE(std::string("ciphertext ") + v.ciphertext + " tag " + v.tag);
    Bytes body = from_hex(v.ciphertext);
    const Bytes tag = from_hex(v.tag);
    body.insert(body.end(), tag.begin(), tag.end());
    // The digest text is that of the expected plaintext, so only the cipher can fail.
    const std::string digest =
        v.plaintext ? sha256_hex(from_hex(v.plaintext)) : std::string(64, '0');

    auto image = decrypt_firmware_with_key(testing::key_from_hex(v.key), body, v.iv, digest);

    if (v.plaintext) {
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(Bytes(image->begin(), image->end()), from_hex(v.plaintext));
    } else {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error(), contract::text::decryption_failed);
    }
  }
}

// ---- the image rules

class DecryptFirmware : public ::testing::Test {
 protected:
  // Keeps key and body valid, so a test can vary just the two texts.
  Result<ByteBuffer> decrypt(std::string_view nonce, std::string_view digest) {
    return decrypt_firmware_with_key(kTestKey, body_, nonce, digest);
  }
  // Members are initialised in the order of their declaration. The body and the digest are both
  // computed from plain_, so it has to stay first.
  const Bytes plain_ = from_text("firmware image \x01\x02\x03 with some length to it");
  const Bytes body_ = seal(kTestKey, kTestNonce, plain_);
  const std::string digest_ = sha256_hex(plain_);
};

TEST_F(DecryptFirmware, ReturnsThePlainImage) {
  auto image = decrypt(kTestNonce, digest_);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(Bytes(image->begin(), image->end()), plain_);
}

TEST_F(DecryptFirmware, NonceTexts) {
  const std::string nonce(kTestNonce);
  std::string upper = nonce;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {nonce, nullptr},
      {upper, nullptr},
      {"  " + nonce + "\n", nullptr},
      {"\t\r\n" + nonce + " ", nullptr},
      // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator
      {"\u3000" + nonce + "\u00a0\u2028", nullptr},
      {"0x" + nonce, "bad nonce hex"},
      {nonce.substr(0, 23), "bad nonce hex"},
      {nonce.substr(0, 22) + "zz", "bad nonce hex"},
      {nonce.substr(0, 12) + " " + nonce.substr(12, 11), "bad nonce hex"},
      {nonce.substr(0, 22), "nonce must be 12 bytes"},
      {nonce + "00", "nonce must be 12 bytes"},
      {"", "nonce must be 12 bytes"},
      {"   ", "nonce must be 12 bytes"},
      {"\u00e9" + nonce.substr(0, 22), "bad nonce hex"},
  };
  for (const auto& c : cases) {
    auto image = decrypt(c.text, digest_);
    if (c.error) {
      ASSERT_FALSE(image) << "nonce '" << c.text << "'";
      EXPECT_EQ(image.error(), c.error) << "nonce '" << c.text << "'";
    } else {
      EXPECT_TRUE(image) << "nonce '" << c.text << "': " << image.error();
    }
  }
}

TEST_F(DecryptFirmware, NonceIsCheckedBeforeTheBody) {
  auto image = decrypt_firmware_with_key(kTestKey, Bytes(3), "xyz", digest_);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), contract::text::bad_nonce_hex);
}

TEST_F(DecryptFirmware, BodiesAroundTheTagSize) {
  const Bytes empty_plain;
  const Bytes tag_only = seal(kTestKey, kTestNonce, empty_plain);
  ASSERT_EQ(tag_only.size(), 16u);

  auto short_body =
      decrypt_firmware_with_key(kTestKey, std::span(tag_only).first(15), kTestNonce, digest_);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), contract::text::decryption_failed);

  // A correct 16-byte body is an empty image, still checked against the digest text.
  auto empty_image =
      decrypt_firmware_with_key(kTestKey, tag_only, kTestNonce, sha256_hex(empty_plain));
  ASSERT_TRUE(empty_image) << empty_image.error();
  EXPECT_TRUE(empty_image->empty());
  auto wrong_digest = decrypt_firmware_with_key(kTestKey, tag_only, kTestNonce, digest_);
  ASSERT_FALSE(wrong_digest);
  EXPECT_EQ(wrong_digest.error(), contract::text::digest_mismatch);
}

TEST_F(DecryptFirmware, AnyFlippedBitIsRejected) {
  for (std::size_t bit = 0; bit < body_.size() * 8; ++bit) {
    Bytes tampered = body_;
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto image = decrypt_firmware_with_key(kTestKey, tampered, kTestNonce, digest_);
    ASSERT_FALSE(image) << "bit " << bit;
    EXPECT_EQ(image.error(), contract::text::decryption_failed) << "bit " << bit;
  }
}

TEST_F(DecryptFirmware, WrongKeyOrNonceIsRejected) {
  FirmwareKey other_key = kTestKey;
  other_key[31] ^= 0x80;
  auto wrong_key = decrypt_firmware_with_key(other_key, body_, kTestNonce, digest_);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), contract::text::decryption_failed);

  auto wrong_nonce = decrypt("cafebabefacedbaddecaf889", digest_);
  ASSERT_FALSE(wrong_nonce);
  EXPECT_EQ(wrong_nonce.error(), contract::text::decryption_failed);
}

TEST_F(DecryptFirmware, DigestTexts) {
  std::string upper = digest_;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {digest_, true},
      {upper, true},
      {" \t" + digest_ + "\r\n", true},
      {"\u3000" + upper + "\u2029", true},
      {"", false},
      {"0x" + digest_, false},
      {digest_.substr(0, 32) + ":" + digest_.substr(32), false},
      {digest_.substr(0, 63), false},
      {digest_ + "0", false},
      {sha256_hex(body_), false},  // the digest of the encrypted body is not the image's
  };
  for (const auto& c : cases) {
    auto image = decrypt(kTestNonce, c.text);
    EXPECT_EQ(image.has_value(), c.accepted) << "digest '" << c.text << "'";
    if (!c.accepted && !image) {
      EXPECT_EQ(image.error(), contract::text::digest_mismatch);
    }
  }
}

TEST(DecryptFirmwareWithoutKey, RefusesEncryptedImagesAfterTheNonceCheck) {
  const Bytes body = seal(kTestKey, kTestNonce, from_text("image"));

  auto bad_nonce = decrypt_firmware(body, "0x00", "", std::nullopt);
  ASSERT_FALSE(bad_nonce);
  EXPECT_EQ(bad_nonce.error(), contract::text::bad_nonce_hex);

  auto refused = decrypt_firmware(body, kTestNonce, sha256_hex(from_text("image")), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), contract::text::no_firmware_key);
  EXPECT_NE(refused.error().find("VELTRA_FIRMWARE_KEY"), std::string::npos);

  auto with_key = decrypt_firmware(body, kTestNonce, sha256_hex(from_text("image")), kTestKey);
  ASSERT_TRUE(with_key) << with_key.error();
}

TEST(TrimUnicodeWhiteSpace, RemovesOnlyWhiteSpaceAtTheEnds) {
  // The space between a and b stays, since trimming stops at the first character from each end
  // that is not white.
  EXPECT_EQ(trim_unicode_white_space(" \u0085a b\u205f\u3000"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\u200b x"), "\u200b x");  // zero width space is not white
  // Text made up of white space alone trims to nothing, with no character left to stop at.
  EXPECT_EQ(trim_unicode_white_space("\u1680\u2000\u200a"), "");
  // This letter takes two bytes in UTF-8, and neither may be mistaken for white space and cut off.
  EXPECT_EQ(trim_unicode_white_space("\u00e9"), "\u00e9");
}

}  // namespace
}  // namespace veltra
