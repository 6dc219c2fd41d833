#pragma once
// Large blocks straight from the system, for buffers of hundreds of MiB that are filled once
// (firmware images): where the system has huge pages, the block starts on one and is offered
// to them, so filling it takes a few hundred page faults instead of tens of thousands.
#include <cstddef>

namespace veltra::platform {

// A block of at least `bytes` bytes (> 0), aligned to at least the system's page size and
// zero-filled by the system; nullptr when the system refuses. Meant for blocks of several MiB:
// smaller ones waste most of a huge page.
void* allocate_large_block(std::size_t bytes) noexcept;

// Returns a block from allocate_large_block, given the same `bytes`.
void free_large_block(void* block, std::size_t bytes) noexcept;

}  // namespace veltra::platform
