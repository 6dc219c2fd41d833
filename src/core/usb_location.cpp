/*
 * Converts USB positions to text, recognises such text, and finds the position of a hidraw node.
 * The lookup resolves the node's sysfs link and tests the path components with the same
 * recogniser, from the node upwards. It reads the file system but keeps no state.
 */
#include "core/usb_location.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace veltra {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> usb_location_text(std::uint8_t bus,
                                             std::span<const std::uint8_t> ports) {
  if (bus == 0 || ports.empty()) return std::nullopt;
  std::string text = std::to_string(bus) + "-";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) text.push_back('.');
    text += std::to_string(ports[i]);
  }
  return text;
}

// Each piece between dots must be non-empty digits, so "1-4." fails on its empty last piece,
// "usb1" for lack of a dash, and "1-4.2:1.0" on the piece "2:1".
bool is_usb_location(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || !all_digits(text.substr(0, dash))) return false;
  std::string_view ports = text.substr(dash + 1);
  for (;;) {
    const auto dot = ports.find('.');
    if (!all_digits(ports.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    ports.remove_prefix(dot + 1);
  }
}

std::optional<std::string> hidraw_usb_location(std::string_view hidraw_path,
                                               const std::filesystem::path& sysfs_root) {
  // Only the nodes hidapi's hidraw backend lists: nothing in the path may lead elsewhere.
  constexpr std::string_view kPrefix = "/dev/hidraw";
  // Digits alone after the prefix rule out slashes and "..", so `node` is a single path component.
  if (!hidraw_path.starts_with(kPrefix) || !all_digits(hidraw_path.substr(kPrefix.size()))) {
    return std::nullopt;
  }
  const std::string node(hidraw_path.substr(std::string_view("/dev/").size()));
  std::error_code error;
  // /sys/class/hidraw/hidrawN leads to …/usb1/1-4/1-4.2/1-4.2:1.0/0003:4C4A:4155.0001/hidraw/
  // hidrawN; the last USB device on the way is the board (interfaces carry a colon).
  const auto device = std::filesystem::canonical(sysfs_root / "class" / "hidraw" / node, error);
  if (error) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : device)
    parts.push_back(part.string());
  // Walking from the end finds "1-4.2" before its hub "1-4".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (is_usb_location(*it)) return *it;
  }
  return std::nullopt;
}

}  // namespace veltra
