#pragma once
// A board's physical identity: its USB location, the bus number and the chain of hub ports
// that leads to it ("1-4.2": bus 1, port 4 of the root hub, port 2 of the hub behind it). The
// location stays the same while the board sits in the same socket, also across the reboot into
// its update mode, when it comes back as another USB device with other ids.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltra {

// "bus-port.port…"; nullopt for a device without ports (a root hub) or bus 0.
std::optional<std::string> usb_location_text(std::uint8_t bus, std::span<const std::uint8_t> ports);

// Whether `text` reads as a location ("1-4", "3-1.2.4"): the form the kernel names USB devices
// by in sysfs.
bool is_usb_location(std::string_view text);

// The USB location of a hidraw node ("/dev/hidraw3") through sysfs under `sysfs_root`: the
// nearest USB device among the node's ancestors. nullopt for another kind of path, a node that
// is not on USB (Bluetooth, uhid) or one that sysfs does not know.
std::optional<std::string> hidraw_usb_location(std::string_view hidraw_path,
                                               const std::filesystem::path& sysfs_root = "/sys");

}  // namespace veltra
