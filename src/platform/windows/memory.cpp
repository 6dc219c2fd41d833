#include "platform/memory.hpp"

#include <windows.h>

namespace veltra::platform {

// Large pages on Windows need the "lock pages in memory" right, which an ordinary user lacks:
// the block is plain committed memory, aligned to the allocation granularity (64 KiB).
void* allocate_large_block(std::size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_large_block(void* block, std::size_t) noexcept {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace veltra::platform
