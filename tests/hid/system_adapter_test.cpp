// The production adapter over the installed hidapi, on whatever this machine has (usually no
// HID device at all: the list must then be empty, not an error).
#include <gtest/gtest.h>

#include <filesystem>

#include "hid/hidapi_system.hpp"

namespace veltra {
namespace {

#ifndef _WIN32
bool machine_has_hidraw() {
  std::error_code error;
  std::filesystem::directory_iterator it("/sys/class/hidraw", error);
  return !error && it != std::filesystem::directory_iterator();
}
#endif

TEST(SystemHidApi, InitialisesEnumeratesAndReportsOpenFailures) {
  auto api = make_system_hid_api();
  ASSERT_TRUE(api->init());
  ASSERT_TRUE(api->init()) << "a second init is a no-op";
  auto records = api->enumerate();
#ifdef _WIN32
  // Under Wine, whose cfgmgr32 is incomplete, hidapi fails to size the interface list when
  // there is no HID device (docs/windows.md); a Windows with devices lists them.
  if (!records) {
    EXPECT_EQ(records.error(), "hidapi error: Failed to get size of HID device interface list");
  }
#else
  ASSERT_TRUE(records) << records.error();
  if (!machine_has_hidraw()) {
    EXPECT_TRUE(records->empty());
  }
#endif
  auto opened = api->open_path("/dev/veltra-no-such-hidraw");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("hidapi error: ")) << opened.error();
  EXPECT_NE(opened.error().find("/dev/veltra-no-such-hidraw"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace veltra
