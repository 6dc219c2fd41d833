/*
 * Looks through the device folder for a render node by file name alone; no device is opened.
 */
#include "shell/platform/gtk/rendering.hpp"

#include <string_view>

namespace veltra::gtk {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
  std::error_code error;
  // With the error code, a missing or unreadable folder gives an empty range instead of an
  // exception, so the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error)) {
    if (std::string_view(entry.path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace veltra::gtk
