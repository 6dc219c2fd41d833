#pragma once
// Scratch file names that no other test process is using: ctest runs many test processes at
// once, the plain and the sanitized build of the same test among them, and neither an object's
// address nor gtest's default seed differs between them.
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace veltra::testing {

// <temporary folder>/<stem>-<token of this process>-<count><extension>; nothing is created.
inline std::filesystem::path unique_temp_path(std::string_view stem,
                                              std::string_view extension = {}) {
  static const std::string process_token = std::to_string(std::random_device{}());
  static std::atomic<unsigned> count{0};
  return std::filesystem::temp_directory_path() /
         (std::string(stem) + "-" + process_token + "-" + std::to_string(++count) +
          std::string(extension));
}

}  // namespace veltra::testing
