#include "firmware/file_source.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace veltra {

namespace {

std::string unreadable(const std::string& path, const std::string& reason) {
  return "cannot read firmware file " + path + ": " + reason;
}

}  // namespace

Result<ByteBuffer> read_firmware_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return fail("firmware file not found: " + path);
  if (error) return fail(unreadable(path, error.message()));
  // A pipe or a device would block or never end.
  if (!fs::is_regular_file(status)) return fail("firmware file is not a regular file: " + path);
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return fail(unreadable(path, error.message()));
  if (size > kMaxFirmwareFileBytes) {
    return fail("firmware file too large: " + std::to_string(size) +
                " bytes (at most 4 GiB can be written)");
  }

  std::ifstream file(path, std::ios::binary);
  if (!file)
    return fail(unreadable(path, std::error_code(errno, std::generic_category()).message()));
  ByteBuffer image(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (static_cast<std::uintmax_t>(file.gcount()) != size) {
    return fail(unreadable(path, "the file changed while it was read"));
  }
  // One byte more would mean the file grew since its size was taken: it is not the file the
  // size was checked for.
  if (file.peek() != std::ifstream::traits_type::eof()) {
    return fail(unreadable(path, "the file changed while it was read"));
  }
  return image;
}

}  // namespace veltra
