/*
 * Chooses the source of image memory by size: the heap below 4 MiB, the platform's large blocks
 * from there up. Freeing repeats the size test, so it needs the byte count given at allocation.
 */
#include "firmware/byte_buffer.hpp"

#include <cstdlib>
#include <new>

#include "platform/memory.hpp"

namespace veltra::detail {

namespace {

// Below this the ordinary heap serves.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

}  // namespace

void* allocate_image_memory(std::size_t bytes) {
  if (bytes < kLargeBlock) {
    // `malloc(0)` may return null, which would pass for exhaustion.
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
  }
  if (void* block = platform::allocate_large_block(bytes)) return block;
  throw std::bad_alloc();
}

void free_image_memory(void* block, std::size_t bytes) noexcept {
  if (bytes < kLargeBlock) {
    std::free(block);
    return;
  }
  platform::free_large_block(block, bytes);
}

}  // namespace veltra::detail
