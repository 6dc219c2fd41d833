/*
 * Opens the path once and takes the file's kind, its content and its access rights from that one
 * open file. The checks run in order, each with its own error: the kind before the read, the size
 * after it, then whether the first line holds anything. Being readable by others only adds a
 * warning to the token.
 */
#include "cli/token_file.hpp"

#include <algorithm>
#include <cstdint>

#include "core/bridge_path.hpp"
#include "platform/file.hpp"

namespace veltra::cli {

namespace {

std::string unreadable(const std::string& path, const std::error_code& error) {
  return "cannot read the token file " + path + ": " + error.message();
}

}  // namespace

Result<TokenFile> read_token_file(const std::string& path) {
  auto file = platform::ReadOnlyFile::open(file_path(path));
  if (!file) return fail(unreadable(path, file.error()));
  const auto info = file->info();
  if (!info) return fail(unreadable(path, info.error()));
  if (info->kind != platform::FileKind::Regular) {
    return fail("the token file is not a regular file: " + path);
  }
  // One byte more than allowed tells a file that is too large (or grew) from one that fits.
  std::string text(kMaxTokenFileBytes + 1, '\0');
  auto got = file->read({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!got) return fail(unreadable(path, got.error()));
  if (*got > kMaxTokenFileBytes) {
    return fail("the token file is larger than " + std::to_string(kMaxTokenFileBytes) +
                " bytes: " + path);
  }
  // Without a line feed `find` gives npos, so the minimum is the count of bytes read, which cuts
  // off the buffer's zero fill.
  text.resize(std::min(text.find('\n'), *got));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // A file that begins with a line break ends here too, even when text follows on later lines.
  if (text.empty()) return fail("the token file holds no token: " + path);
  TokenFile token{.token = std::move(text), .warning = std::nullopt};
  if (info->others_may_read) {
    token.warning = "warning: other users may read the token file " + path + " (chmod 600 it)";
  }
  return token;
}

}  // namespace veltra::cli
