#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltra::platform {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<ReadOnlyFile, std::error_code> ReadOnlyFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer (or a device that waits for a line) returns at
  // once; O_NOCTTY: a terminal does not become ours. Reads of a regular file never block, so
  // the flag is dropped again only where it would matter.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) return std::unexpected(last_error());
  ReadOnlyFile file(descriptor);
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(last_error());
  }
  return file;
}

void ReadOnlyFile::close() noexcept {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

std::expected<OpenFileInfo, std::error_code> ReadOnlyFile::info() const {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) return std::unexpected(last_error());
  OpenFileInfo info;
  if (S_ISREG(status.st_mode)) {
    info.kind = FileKind::Regular;
  } else if (S_ISDIR(status.st_mode)) {
    info.kind = FileKind::Directory;
  }
  info.size = static_cast<std::uint64_t>(status.st_size);
  info.others_may_read = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
  return info;
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ::ssize_t got =
        ::read(static_cast<int>(handle_), buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace veltra::platform
