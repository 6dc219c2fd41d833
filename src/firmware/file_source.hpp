#pragma once
// A firmware image from a file on disk, for updates without a download.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "firmware/byte_buffer.hpp"

namespace veltra {

// Flash offsets are 32-bit: no image beyond 4 GiB can be written.
inline constexpr std::uint64_t kMaxFirmwareFileBytes = std::uint64_t{1} << 32;

// Reads the whole file. Only regular files (also through a symbolic link); the size is checked
// before anything is read, and reading never goes past the limit even if the file grows.
// Errors: "firmware file not found: P", "firmware file is not a regular file: P",
// "firmware file too large: N bytes (at most 4 GiB can be written)",
// "cannot read firmware file P: <reason>".
Result<ByteBuffer> read_firmware_file(const std::string& path);

}  // namespace veltra
