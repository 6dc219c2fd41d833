#pragma once
// A firmware image from a file on disk, for updates without a download.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/boards.hpp"
#include "firmware/byte_buffer.hpp"
#include "firmware/crypto.hpp"

namespace veltra {

// The largest file taken: an image that fills the largest flash of a known board, with the tag
// that follows an encrypted image. Anything larger cannot be written to any board, so it is
// refused before a byte of it is read.
inline constexpr std::uint64_t kMaxFirmwareFileBytes = largest_flash_capacity() + kGcmTagSize;

// A file larger than kMaxFirmwareFileBytes is refused with contract::text::file_too_large: an
// image too large for any board, not one that could not be read.
//
// Reads the whole file. The path is opened once (symbolic links followed; a FIFO or a device
// does not make the open wait), and the open file is checked: only a regular file, of at most
// kMaxFirmwareFileBytes, checked before anything is read; reading never goes past the size
// taken, and a file that grew or shrank meanwhile is refused.
// Errors: "firmware file not found: P", "firmware file is not a regular file: P",
// "firmware file too large: N bytes (the largest flash of a known board holds M bytes)",
// "cannot read firmware file P: <reason>".
Result<ByteBuffer> read_firmware_file(const std::string& path);

}  // namespace veltra
