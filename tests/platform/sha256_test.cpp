// SHA-256 through the platform's seam: the published examples, and the same digest whichever
// way the bytes are cut into pieces.
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.hpp"

namespace veltra {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- FIPS 180-4 SHA-256 examples

TEST(Sha256Vectors, MatchThePublishedDigests) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(sha256(bytes_of(c.message))), c.digest) << c.message.substr(0, 60);
  }
}

TEST(Sha256Vectors, IncrementalHashingEqualsOneShot) {
  const std::string message(1000, 'q');
  // Cuts inside a 64-byte block, on a block boundary and an empty piece.
  for (std::size_t first : {0, 1, 63, 64, 600, 1000}) {
    Sha256 hash;
    hash.update(bytes_of(message).first(first));
    hash.update({});
    hash.update(bytes_of(message).subspan(first));
    EXPECT_EQ(hash.finish(), sha256(bytes_of(message))) << "cut at " << first;
  }
}

}  // namespace
}  // namespace veltra
