/*
 * Fills a fixed-size buffer from a seeded generator on first use, then serves the same bytes and
 * their digest from function-local statics.
 */
#include "sim/usb_loader.hpp"

#include <array>

#include "sim/usb_board.hpp"

namespace veltra::sim {

namespace {

constexpr std::size_t kLoaderSize = 29'696;

constexpr std::array<std::uint8_t, kLoaderSize> make_loader() {
  std::array<std::uint8_t, kLoaderSize> bytes{};
  std::uint32_t state = 0x4C4A2542;  // xorshift32
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Only the low 8 bits of each 32-bit state become a byte.
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

}  // namespace

std::span<const std::uint8_t> simulated_loader_image() {
  // Static storage keeps the returned span valid after the call.
  static const auto loader = make_loader();
  return loader;
}

std::string simulated_loader_sha256() {
  static const std::string digest = sha256_hex(simulated_loader_image());
  return digest;
}

}  // namespace veltra::sim
