#include "platform/file.hpp"

#include <windows.h>

#include <algorithm>

namespace veltra::platform {

namespace {

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The system's code; a missing file or folder as the portable "no such file" condition.
std::error_code last_error() {
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {static_cast<int>(code), std::system_category()};
}

}  // namespace

std::expected<ReadOnlyFile, std::error_code> ReadOnlyFile::open(const std::filesystem::path& path) {
  // Not inheritable (no SECURITY_ATTRIBUTES); others may still read, write, rename or delete
  // the name meanwhile, which leaves this handle on the file it opened. Backup semantics let a
  // folder be opened, so that it is told apart rather than failing with "access denied".
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return ReadOnlyFile(reinterpret_cast<std::intptr_t>(handle));
}

void ReadOnlyFile::close() noexcept {
  if (handle_ != kNone) CloseHandle(native(handle_));
  handle_ = kNone;
}

std::expected<OpenFileInfo, std::error_code> ReadOnlyFile::info() const {
  OpenFileInfo info;
  const DWORD type = GetFileType(native(handle_));
  if (type != FILE_TYPE_DISK) return info;  // a pipe, a console, a device
  BY_HANDLE_FILE_INFORMATION status{};
  if (!GetFileInformationByHandle(native(handle_), &status)) {
    return std::unexpected(last_error());
  }
  if (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::Directory;
  } else if (!(status.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)) {
    info.kind = FileKind::Regular;
  }
  info.size = (std::uint64_t{status.nFileSizeHigh} << 32) | status.nFileSizeLow;
  return info;
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(native(handle_), buffer.data() + done, chunk, &got, nullptr)) {
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace veltra::platform
