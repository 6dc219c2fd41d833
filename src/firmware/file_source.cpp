#include "firmware/file_source.hpp"

#include <array>
#include <system_error>

#include "config/contract.hpp"
#include "core/bridge_path.hpp"
#include "platform/file.hpp"

namespace veltra {

namespace {

std::string unreadable(const std::string& path, const std::string& reason) {
  return contract::text::file_unreadable(path, reason);
}

std::string changed(const std::string& path) {
  return unreadable(path, contract::text::file_changed);
}

}  // namespace

Result<ByteBuffer> read_firmware_file(const std::string& path) {
  auto file = platform::ReadOnlyFile::open(file_path(path));
  if (!file && file.error() == std::errc::no_such_file_or_directory) {
    return fail(contract::text::file_not_found(path));
  }
  if (!file) return fail(unreadable(path, file.error().message()));
  const auto info = file->info();
  if (!info) return fail(unreadable(path, info.error().message()));
  // Checked on the open file: the name may point elsewhere by now, the file read may not.
  if (info->kind != platform::FileKind::Regular) {
    return fail(contract::text::file_not_regular(path));
  }
  if (info->size > kMaxFirmwareFileBytes) {
    return fail(contract::text::file_too_large(std::to_string(info->size),
                                               std::to_string(largest_flash_capacity())));
  }

  ByteBuffer image(static_cast<std::size_t>(info->size));
  auto got = file->read(image);
  if (!got) return fail(unreadable(path, got.error().message()));
  if (*got != image.size()) return fail(changed(path));
  // One byte more would mean the file grew since its size was taken: it is not the file the
  // size was checked for.
  std::array<std::uint8_t, 1> more{};
  auto extra = file->read(more);
  if (!extra) return fail(unreadable(path, extra.error().message()));
  if (*extra != 0) return fail(changed(path));
  return image;
}

}  // namespace veltra
