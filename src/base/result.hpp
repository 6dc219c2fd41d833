#pragma once
// Errors travel as human-readable texts; every fallible operation returns one of these.
#include <expected>
#include <string>

namespace veltra {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace veltra
