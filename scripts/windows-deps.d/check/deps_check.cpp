// Each library of the Windows prefix, linked statically and called once the way the application
// will: run under Wine by scripts/windows-deps --check.
#include <cstdio>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hidapi.h>
#include <libusb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sodium.h>

namespace {

// sodium_bin2hex writes two digits a byte and a closing NUL, so 32 bytes need a buffer of 65;
// pop_back then drops the NUL, which would otherwise make each comparison with a literal fail.
std::string hex(const unsigned char* data, size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

// hidapi's messages are wide strings, ASCII in practice.
std::string ascii(const wchar_t* text) {
  std::string out;
  // The pointer is tested before the character, so a null text gives an empty string.
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

TEST(Hidapi, InitSucceedsAndEnumeratesWithoutCfgmgr32InterfaceProperties) {
  // Wine's cfgmgr32 lacks CM_Get_Device_Interface_PropertyW: without our patch this is -1.
  ASSERT_EQ(hid_init(), 0) << ascii(hid_error(nullptr));
  // Zero for both ids matches every vendor and product. An empty list is a null pointer, which
  // counts as 0 and passes: the test needs no device.
  hid_device_info* devices = hid_enumerate(0, 0);
  int count = 0;
  for (hid_device_info* d = devices; d; d = d->next) ++count;
  std::printf("hidapi %s: %d HID devices (%s)\n", hid_version_str(), count,
              ascii(hid_error(nullptr)).c_str());
  hid_free_enumeration(devices);
  EXPECT_EQ(hid_exit(), 0);
}

TEST(Libusb, InitsAndListsDevices) {
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  EXPECT_GE(n, 0);
  // The list exists only when the call succeeded. The 1 also drops the reference held on each
  // device, which has to happen before libusb_exit ends the context.
  if (n >= 0) libusb_free_device_list(list, 1);
  const libusb_version* v = libusb_get_version();
  std::printf("libusb %u.%u.%u: %zd devices\n", v->major, v->minor, v->micro, n);
  // Pins the release: moving to a libusb with another micro number means changing this line too.
  EXPECT_EQ(v->micro, 26);
  libusb_exit(ctx);
}

TEST(Sodium, Ed25519MatchesTheRfc8032VectorAndRejectsATamperedSignature) {
  // The result is 0 on the first call and 1 when the library is already set up, so the Sodium
  // tests can run in either order; only -1 is a failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  const char* seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  ASSERT_EQ(sodium_hex2bin(seed, sizeof seed, seed_hex, 64, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed), 0);
  EXPECT_EQ(hex(pk, sizeof pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message is empty, hence null with length 0. Ed25519 signing is deterministic, so the
  // signature can be compared with a fixed text.
  ASSERT_EQ(crypto_sign_detached(sig, nullptr, nullptr, 0, sk), 0);
  EXPECT_EQ(hex(sig, sizeof sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(crypto_sign_verify_detached(sig, nullptr, 0, pk), 0);
  // One flipped bit among the 64 bytes must be enough for the same key and message to be refused.
  sig[10] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(sig, nullptr, 0, pk), 0);
  std::printf("libsodium %s: Ed25519 as in RFC 8032\n", sodium_version_string());
}

TEST(Sodium, RandomBytesDiffer) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char a[32], b[32];
  randombytes_buf(a, sizeof a);
  randombytes_buf(b, sizeof b);
  // Two equal draws of 32 bytes are practically impossible, so equality means that the generator
  // delivers nothing random.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Curl, IsBuiltWithSchannelWinIdnAndZlibOnly) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("curl %s: %s, zlib %s\n", info->version, info->ssl_version,
              info->libz_version ? info->libz_version : "none");
  EXPECT_NE(std::strstr(info->ssl_version, "Schannel"), nullptr);
  // OpenSSL is linked into this same program for its own test, so its absence from curl's list of
  // TLS backends is checked separately.
  EXPECT_EQ(std::strstr(info->ssl_version, "OpenSSL"), nullptr);
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  EXPECT_TRUE(info->features & CURL_VERSION_IDN);
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
  EXPECT_TRUE(info->features & CURL_VERSION_UNICODE);
  // A null version means that curl was built without an SSH library.
  EXPECT_EQ(info->libssh_version, nullptr);
  curl_global_cleanup();
}

TEST(Curl, TurnsAnIdnHostIntoPunycodeThroughWinIdn) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the c of "cher" would join \xbc.
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, "https://b\xc3\xbc" "cher.example/x", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_HOST, &host, CURLU_PUNYCODE), CURLUE_OK);
  EXPECT_STREQ(host, "xn--bcher-kva.example");
  curl_free(host);
  curl_url_cleanup(url);
  curl_global_cleanup();
}

TEST(OpenSsl, Sha256AndATlsServerContext) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  // The buffer has room for the largest digest; len, 32 for SHA-256, limits the text to the bytes
  // written.
  EXPECT_EQ(hex(md, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
  std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
}

struct Board {
  virtual ~Board() = default;
  virtual int read(int address) = 0;
};

struct MockBoard : Board {
  MOCK_METHOD(int, read, (int address), (override));
};

TEST(Gmock, ExpectationsAndActionsWork) {
  MockBoard board;
  // WillOnce also demands exactly one call, checked when the mock is destroyed. 0x200 is above
  // 0x100 and matches.
  EXPECT_CALL(board, read(testing::Gt(0x100))).WillOnce(testing::Return(7));
  Board& b = board;
  EXPECT_EQ(b.read(0x200), 7);
}

}  // namespace
