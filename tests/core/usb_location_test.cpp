#include "core/usb_location.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veltra {
namespace {

namespace fs = std::filesystem;

TEST(UsbLocation, IsBusDashPortsFromTheRoot) {
  const std::uint8_t two_hubs[] = {4, 2, 7};
  const std::uint8_t direct[] = {1};
  EXPECT_EQ(usb_location_text(1, two_hubs), "1-4.2.7");
  EXPECT_EQ(usb_location_text(12, direct), "12-1");
  EXPECT_EQ(usb_location_text(3, {}), std::nullopt) << "a root hub has no port";
  EXPECT_EQ(usb_location_text(0, direct), std::nullopt);

  for (const char* good : {"1-1", "1-4.2", "10-1.2.3.4"})
    EXPECT_TRUE(is_usb_location(good)) << good;
  for (const char* bad : {"", "1", "1-", "-1", "1-4.", "1-4:1.0", "usb1", "a-1", "1-4..2"}) {
    EXPECT_FALSE(is_usb_location(bad)) << bad;
  }
}

#ifndef _WIN32
// Linux only: sysfs is Linux's (docs/windows.md, "What runs where").
// A small sysfs: hidraw nodes below USB interfaces, below hubs, and one that is not on USB.
class FakeSysfs : public ::testing::Test {
 protected:
  const fs::path root_ = fs::temp_directory_path() / ("veltra-sysfs-" + std::to_string(::getpid()));

  void SetUp() override {
    const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
    add_node("hidraw0", usb / "1-4/1-4:1.0/0003:4C4A:4155.0001");
    add_node("hidraw3", usb / "1-4/1-4.2/1-4.2:1.2/0003:4C4A:4155.0004");
    add_node("hidraw5", root_ / "devices/virtual/misc/uhid/0003:4C4A:4155.0009");
    add_node("hidraw7", root_ /
                            "devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.1/3-1.1.4/"
                            "3-1.1.4:1.0/0005:4C4A:4155.000A");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The node's own folder below the HID device, and the class link to it, as the kernel lays
  // them out.
  void add_node(const std::string& name, const fs::path& hid_device) {
    const fs::path node = hid_device / "hidraw" / name;
    fs::create_directories(node);
    fs::create_directories(root_ / "class/hidraw");
    fs::create_symlink(fs::relative(node, root_ / "class/hidraw"), root_ / "class/hidraw" / name);
  }
};

TEST_F(FakeSysfs, AHidrawNodeIsLocatedByTheUsbDeviceAboveIt) {
  const struct {
    const char* path;
    std::optional<std::string> location;
  } cases[] = {
      {"/dev/hidraw0", "1-4"},
      {"/dev/hidraw3", "1-4.2"},       // behind a hub: the nearest USB device, not the hub
      {"/dev/hidraw7", "3-1.1.4"},     // three tiers deep
      {"/dev/hidraw5", std::nullopt},  // a virtual (uhid) device is on no USB port
      {"/dev/hidraw9", std::nullopt},  // unknown to sysfs
      {"/dev/hidraw../../etc", std::nullopt},
      {"/dev/hidraw", std::nullopt},
      {"/dev/sda1", std::nullopt},
      {"1-4:1.0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hidraw_usb_location(c.path, root_), c.location) << c.path;
}

#endif  // _WIN32

}  // namespace
}  // namespace veltra
