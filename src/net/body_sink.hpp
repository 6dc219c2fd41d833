#pragma once
// Where the body of a response goes: a memory buffer or a file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "base/result.hpp"

namespace veltra::net {

// Receives the body of the final response only, never that of a redirect or error response.
// An error from either call ends the download.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before the first byte; `announced` is the length the server gave, within the size limit.
  virtual Status begin(std::optional<std::uint64_t> announced) = 0;
  virtual Status write(std::span<const char> bytes) = 0;
};

// Collects the body in a contiguous container of bytes (std::string, a vector of bytes with any
// allocator), reserved to the announced length so that it is filled without a copy.
template <typename Buffer>
class MemorySink final : public BodySink {
 public:
  Status begin(std::optional<std::uint64_t> announced) override {
    if (announced.value_or(0) == 0) return {};
    try {
      buffer_.reserve(static_cast<std::size_t>(*announced));
    } catch (const std::exception&) {  // bad_alloc or length_error: larger than memory
      return fail(no_memory(*announced));
    }
    return {};
  }

  Status write(std::span<const char> bytes) override {
    try {
      append(bytes);
    } catch (const std::exception&) {
      return fail(no_memory(buffer_.size() + bytes.size()));
    }
    return {};
  }

  Buffer take() { return std::move(buffer_); }

 private:
  // The standard library copies bytes into a container with memmove only when its allocator
  // is std::allocator; with any other (the firmware image's) it copies them one by one, on
  // insert and when the container moves to a larger block, several times slower than loopback
  // delivers them. Such a container is grown here instead (its allocator leaves new bytes
  // uninitialised or zeroes them) and filled with memcpy.
  void append(std::span<const char> bytes) {
    using Byte = typename Buffer::value_type;
    if constexpr (std::is_same_v<typename Buffer::allocator_type, std::allocator<Byte>>) {
      // char and the byte types may alias each other.
      const auto* first = reinterpret_cast<const Byte*>(bytes.data());
      buffer_.insert(buffer_.end(), first, first + bytes.size());
    } else {
      const std::size_t filled = buffer_.size();
      if (buffer_.capacity() - filled < bytes.size()) {
        move_to_block_of(std::max(2 * buffer_.capacity(), filled + bytes.size()));
      }
      buffer_.resize(filled + bytes.size());
      std::memcpy(buffer_.data() + filled, bytes.data(), bytes.size());
    }
  }

  // Doubling, as the container would (a body of unknown length).
  void move_to_block_of(std::size_t capacity) {
    Buffer larger;
    larger.reserve(capacity);
    larger.resize(buffer_.size());
    if (!buffer_.empty()) std::memcpy(larger.data(), buffer_.data(), buffer_.size());
    buffer_.swap(larger);
  }

  static std::string no_memory(std::uint64_t bytes) {
    return "no memory for a body of " + std::to_string(bytes) + " bytes";
  }

  Buffer buffer_;
};

// Streams the body into a file, created or truncated when the sink is made.
class FileSink final : public BodySink {
 public:
  // Errors: "cannot create <path>".
  static Result<FileSink> create(const std::filesystem::path& path);

  Status begin(std::optional<std::uint64_t>) override { return {}; }
  // Errors: "cannot write <path>".
  Status write(std::span<const char> bytes) override;
  // Flushes and closes the file; the same error when what was written did not reach it.
  Status close();

 private:
  FileSink(std::filesystem::path path, std::ofstream out)
      : path_(std::move(path)), out_(std::move(out)) {}

  std::filesystem::path path_;
  std::ofstream out_;
};

}  // namespace veltra::net
