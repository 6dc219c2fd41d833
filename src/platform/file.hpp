#pragma once
// Reading a file named by the user (a firmware image, a token) safely: it is opened once, and
// what it is and how large it is are asked of the open file, so the name cannot be pointed at
// something else between the check and the read. Opening never waits (a FIFO without a writer,
// a device), and the handle is not inherited by programs this process starts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

namespace veltra::platform {

enum class FileKind { Regular, Directory, Other };

// What the open file is, as the system says of the file itself.
struct OpenFileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;  // bytes; meaningful for a regular file
  // Users other than the owner may read it (group or others). Always false where the system
  // has no such mode bits.
  bool others_may_read = false;
};

// A file open for reading only; closed when it goes.
class ReadOnlyFile {
 public:
  // Opens `path` (symbolic links followed). Errors are the system's: a missing file compares
  // equal to std::errc::no_such_file_or_directory on every system.
  static std::expected<ReadOnlyFile, std::error_code> open(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() { close(); }

  std::expected<OpenFileInfo, std::error_code> info() const;
  // Reads from the current position until `buffer` is full or the file ends (interrupted
  // reads are resumed); returns the bytes read, fewer than `buffer.size()` only at the end.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
  void close() noexcept;  // per platform: releases the handle and leaves kNone

  std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
};

}  // namespace veltra::platform
