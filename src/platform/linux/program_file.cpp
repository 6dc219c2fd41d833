#include "platform/process.hpp"

#include <cstdlib>

namespace veltra::platform {

namespace fs = std::filesystem;

namespace {

// Run as an AppImage, /proc/self/exe is the copy inside the image's mount, which disappears when
// we exit and would still be the old version after an update: the image file itself starts us.
std::optional<fs::path> appimage_file(const fs::path& running) {
  const char* image = std::getenv("APPIMAGE");
  const char* mount = std::getenv("APPDIR");
  if (!image || !*image || !mount || !*mount) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(image, error)) return std::nullopt;
  const auto inside = running.lexically_relative(fs::path(mount));
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return fs::path(image);
}

}  // namespace

std::optional<fs::path> program_file() {
  std::error_code error;
  auto running = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return appimage_file(running).value_or(running);
}

}  // namespace veltra::platform
