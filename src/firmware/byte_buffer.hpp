#pragma once
// The buffer that carries a firmware image from the download to the flasher.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltra {

namespace detail {
// Blocks of 4 MiB and more come straight from the system, on huge pages where it has them:
// filling an image of hundreds of MiB then takes a few hundred page faults instead of tens of
// thousands. Smaller ones come from the heap.
void* allocate_image_memory(std::size_t bytes);
void free_image_memory(void* block, std::size_t bytes) noexcept;
}  // namespace detail

// Allocates as above and leaves new elements uninitialised: a buffer that is about to be
// overwritten in full (the decrypted image) is not zero-filled first.
template <typename T>
struct ImageAllocator {
  using value_type = T;

  ImageAllocator() = default;
  template <typename U>
  ImageAllocator(const ImageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    return static_cast<T*>(detail::allocate_image_memory(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    detail::free_image_memory(block, count * sizeof(T));
  }
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const ImageAllocator<U>&) const noexcept {
    return true;
  }
};

using ByteBuffer = std::vector<std::uint8_t, ImageAllocator<std::uint8_t>>;

}  // namespace veltra
