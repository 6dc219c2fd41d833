#pragma once
// The bearer token of `jlflash flash --token-file FILE`.
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace veltra::cli {

// A token is a line of text: anything larger is not a token file.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;

struct TokenFile {
  std::string token;
  // Set when users other than the owner may read the file: a line to show, not a failure.
  std::optional<std::string> warning;
};

// The file's first line without its line end ("\n" or "\r\n"). The path is opened once and the
// open file checked, so a name swapped meanwhile changes nothing: only a regular file of at most
// kMaxTokenFileBytes is read (a directory, a FIFO or /dev/zero is refused, never read as an
// empty or endless token), and it must hold a token.
// Errors: "cannot read the token file P: <reason>", "the token file is not a regular file: P",
// "the token file is larger than 4096 bytes: P", "the token file holds no token: P".
// Warning: "warning: other users may read the token file P (chmod 600 it)".
Result<TokenFile> read_token_file(const std::string& path);

}  // namespace veltra::cli
