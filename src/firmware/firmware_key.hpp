#pragma once
// The AES-256 key with which the firmware publisher encrypts its images. It is fixed when the
// application is built (build setting VELTRA_FIRMWARE_KEY) and never read at run time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace veltra {

inline constexpr std::size_t kFirmwareKeySize = 32;
using FirmwareKey = std::array<std::uint8_t, kFirmwareKeySize>;

// The key this build carries, or nullopt when it was built without one.
std::optional<FirmwareKey> build_firmware_key();

}  // namespace veltra
