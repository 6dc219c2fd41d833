// The loader is embedded at build time from a file of exactly its size, and from nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "uboot/flash.hpp"

namespace veltra {
std::span<const std::uint8_t> fixture_loader_image();
std::span<const std::uint8_t> wrong_size_loader_image();

namespace {

TEST(EmbeddedLoader, CarriesTheFileByteForByte) {
  std::ifstream file(VELTRA_LOADER_FIXTURE, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_EQ(bytes.size(), LOADER_IMAGE_SIZE);
  auto embedded = fixture_loader_image();
  EXPECT_EQ(std::vector<std::uint8_t>(embedded.begin(), embedded.end()), bytes);
}

TEST(EmbeddedLoader, AFileOfAnotherSizeEmbedsNothing) {
  EXPECT_TRUE(wrong_size_loader_image().empty());
  // This build's own loader: whatever VELTRA_LOADER_IMAGE gave, never a partial one.
  const auto size = embedded_loader_image().size();
  EXPECT_TRUE(size == 0 || size == LOADER_IMAGE_SIZE) << size;
}

}  // namespace
}  // namespace veltra
