#pragma once
// Unsigned 16- and 32-bit values in little- and big-endian byte order, as the wire formats
// carry them (the telemetry report, the mass-storage wrappers, the UBOOT command parameters).
//
// Contract: the bytes read or written, [at, at + sizeof(T)), lie inside the span.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace veltra {

template <typename T>
concept WireInteger = std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t>;

template <WireInteger T>
constexpr T read_le(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    value = static_cast<T>(value << 8 | bytes[at + i]);
  return value;
}

template <WireInteger T>
constexpr T read_be(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value << 8 | bytes[at + i]);
  return value;
}

template <WireInteger T>
constexpr std::array<std::uint8_t, sizeof(T)> le_bytes(T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

template <WireInteger T>
constexpr std::array<std::uint8_t, sizeof(T)> be_bytes(T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  return bytes;
}

template <WireInteger T>
constexpr void write_le(std::span<std::uint8_t> out, std::size_t at, T value) {
  const auto bytes = le_bytes(value);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[at + i] = bytes[i];
}

template <WireInteger T>
constexpr void write_be(std::span<std::uint8_t> out, std::size_t at, T value) {
  const auto bytes = be_bytes(value);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[at + i] = bytes[i];
}

}  // namespace veltra
