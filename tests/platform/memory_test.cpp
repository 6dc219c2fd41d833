// Large blocks: whole, writable, zero-filled, on a huge page boundary with the huge-page hint,
// and given back in full.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/memory.hpp"

namespace veltra::platform {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

#ifdef _WIN32
// Windows gives an ordinary user no large pages: the block starts where any allocation does,
// on the allocation granularity (docs/windows.md).
constexpr std::uintptr_t kBlockAlignment = std::uintptr_t{64} << 10;

struct Mapping {
  std::uintptr_t start = 0;  // the allocation's start
  std::uintptr_t end = 0;    // the end of the committed, writable range holding the address
};

// The committed read-write region of this process that holds `address`, from VirtualQuery.
std::optional<Mapping> mapping_holding(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof region) != sizeof region) return std::nullopt;
  if (region.State != MEM_COMMIT || region.Protect != PAGE_READWRITE) return std::nullopt;
  const auto start = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
  return Mapping{start, reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize};
}
#else
constexpr std::uintptr_t kBlockAlignment = kHugePage;

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string flags;  // the VmFlags line
};

// The mapping of this process that holds `address`, from /proc/self/smaps.
std::optional<Mapping> mapping_holding(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::optional<Mapping> found;
  std::string line;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      if (found) return found;  // the next mapping begins: the one found had no flags line
      if (start <= wanted && wanted < end) found = Mapping{start, end, {}};
    } else if (found && line.starts_with("VmFlags:")) {
      found->flags = line;
      return found;
    }
  }
  return found;
}
#endif

TEST(LargeBlock, IsWholeWritableZeroedAndStartsOnAHugePageWithTheHint) {
  for (std::size_t bytes :
       {std::size_t{4} << 20, (std::size_t{4} << 20) + 1, (std::size_t{37} << 20) + 123}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<unsigned char*>(allocate_large_block(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kBlockAlignment, 0u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[bytes / 2], 0);
    EXPECT_EQ(block[bytes - 1], 0);
    block[0] = 1;
    block[bytes - 1] = 2;

    auto mapping = mapping_holding(block + bytes - 1);
    ASSERT_TRUE(mapping);
    EXPECT_LE(mapping->start, reinterpret_cast<std::uintptr_t>(block));
#ifndef _WIN32
    EXPECT_NE(mapping->flags.find(" hg"), std::string::npos) << mapping->flags;
#endif

    free_large_block(block, bytes);
    EXPECT_FALSE(mapping_holding(block)) << "the block's start is still mapped";
    EXPECT_FALSE(mapping_holding(block + bytes - 1)) << "the block's end is still mapped";
  }
}

TEST(LargeBlock, ImpossibleSizesAreRefusedNotWrappedAround) {
  EXPECT_EQ(allocate_large_block(0), nullptr);
  EXPECT_EQ(allocate_large_block(SIZE_MAX), nullptr);
  EXPECT_EQ(allocate_large_block(SIZE_MAX - kHugePage), nullptr);
}

}  // namespace
}  // namespace veltra::platform
