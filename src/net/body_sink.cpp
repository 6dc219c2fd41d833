/*
 * Writes a response body to a file piece by piece, reporting stream errors as failures that name
 * the path.
 */
#include "net/body_sink.hpp"

namespace veltra::net {

Result<FileSink> FileSink::create(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create " + path.string());
  return FileSink(path, std::move(out));
}

Status FileSink::write(std::span<const char> bytes) {
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream's error state persists, so later writes fail too.
  if (!out_) return fail("cannot write " + path_.string());
  return {};
}

Status FileSink::close() {
  out_.close();
  if (!out_) return fail("cannot write " + path_.string());
  return {};
}

}  // namespace veltra::net
