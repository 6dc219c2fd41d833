// The USB diagnostic report over simulated devices, and the production adapter on this machine.
#include <gtest/gtest.h>

#include "sim_rig.hpp"
#include "uboot/diagnostics.hpp"
#include "uboot/libusb_api.hpp"
#include "uboot/transport.hpp"

namespace veltra {
namespace {

using testing::SimRig;
using testing::simulated_device_line;

TEST(UsbDiagnosticReport, Reports) {
  struct Case {
    const char* what;
    const char* devices;  // JSON array of device descriptions
    std::string report;
  };
  const Case cases[] = {
      {"a board in UBOOT mode on a system without kernel-driver queries",
       R"([{"vendor_id": "0x4c4a", "product_id": "0x2542", "kernel_driver": "NotSupported",
            "interfaces": [[{"number": 0, "class": 8, "endpoints": [
              {"address": "0x81", "type": "bulk"}, {"address": "0x01", "type": "bulk"}]}]]}])",
       "\ndevice 0x4c4a:0x2542\n"
       "  open: OK\n"
       "  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk] claim:OK kdrv_active:Err(NotSupported)\n"},
      {"only other devices", R"([{"vendor_id": "0x046d", "product_id": "0xc52b"}])",
       "No JieLi-range USB devices found at all.\n"},
      {"nothing attached", "[]", "No JieLi-range USB devices found at all.\n"},
      {"cannot be opened",
       R"([{"vendor_id": "0x5a10", "product_id": "0x0001", "open_error": "Access",
            "interfaces": [[{"number": 0, "class": 3, "endpoints": [
              {"address": "0x81", "type": "interrupt"}]}], [{"number": 1, "class": 255}]]}])",
       "\ndevice 0x5a10:0x0001\n"
       "  open: FAILED: Access denied (insufficient permissions)\n"
       "  iface #0 class 0x03 eps[0x81/Interrupt]\n"
       "  iface #1 class 0xff eps[]\n"},
      {"two alternate settings, every transfer type, a driver bound",
       R"([{"vendor_id": "0xda01", "product_id": "0x1234", "kernel_driver": true,
            "interfaces": [[{"number": 2, "class": 1, "endpoints": []},
                            {"number": 2, "alternate": 1, "class": 1, "endpoints": [
                              {"address": "0x00", "type": "control"},
                              {"address": "0x83", "type": "isochronous"},
                              {"address": "0x04", "type": "bulk"},
                              {"address": "0x85", "type": "interrupt"}]}]]}])",
       "\ndevice 0xda01:0x1234\n"
       "  open: OK\n"
       "  iface #2 class 0x01 eps[] claim:OK kdrv_active:Ok(true)\n"
       "  iface #2 class 0x01 eps[0x00/Control,0x83/Isochronous,0x04/Bulk,0x85/Interrupt] "
       "claim:OK kdrv_active:Ok(true)\n"},
      {"claim refused, configuration unreadable, descriptor unreadable",
       R"([{"vendor_id": "0x4888", "product_id": "0x0002", "claim_error": "Busy",
            "interfaces": [[{"number": 0, "class": 8}]]},
           {"vendor_id": "0x4a4c", "product_id": "0x0003", "config_error": "Io"},
           {"vendor_id": "0x4c4a", "product_id": "0x0004", "descriptor_error": "Io"}])",
       "\ndevice 0x4888:0x0002\n"
       "  open: OK\n"
       "  iface #0 class 0x08 eps[] claim:FAIL(Resource busy) kdrv_active:Ok(false)\n"
       "\ndevice 0x4a4c:0x0003\n"
       "  config desc error: Input/Output Error\n"},
      {"a release that fails",
       R"([{"vendor_id": "0x3252", "product_id": "0x1544", "release_error": "Io",
            "interfaces": [[{"number": 0, "class": 8}], [{"number": 1, "class": 8}]]}])",
       "\ndevice 0x3252:0x1544\n"
       "  open: OK\n"
       "  iface #0 class 0x08 eps[] claim:OK kdrv_active:Ok(false)\n"
       "  iface #1 class 0x08 eps[] claim:OK kdrv_active:Ok(false)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimRig rig;
    rig.bus->detach(*rig.board);
    std::vector<std::shared_ptr<sim::SimStaticUsbDevice>> devices;
    for (const auto& description : Json::parse(c.devices))
      devices.push_back(rig.add(description));
    EXPECT_EQ(usb_diagnostic_report(*rig.bus), c.report);
    for (const auto& device : devices) {  // nothing left claimed or open
      EXPECT_EQ(device->open_handles(), 0u);
      EXPECT_EQ(device->claimed_interfaces(), 0u);
    }
  }
}

TEST(UsbDiagnosticReport, TheSimulatedBoardInBothFaces) {
  SimRig rig;
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "\n" + simulated_device_line(false) +
                "\n  open: OK\n"
                "  iface #0 class 0x03 eps[0x81/Interrupt,0x02/Interrupt] claim:OK "
                "kdrv_active:Ok(false)\n");
  rig.board->set_state(sim::SimBoardState::Uboot);
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "\n" + simulated_device_line(true) +
                "\n  open: OK\n"
                "  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk] claim:OK kdrv_active:Ok(false)\n");
}

TEST(UsbDiagnosticReport, NoDeviceList) {
  SimRig rig;
  rig.bus->set_list_failure(UsbError(UsbError::Kind::Access));
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "usb enumerate failed: Access denied (insufficient permissions)");
  rig.bus->set_list_failure(UsbError::init_failure(UsbError::Kind::Other));
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "usb enumerate failed: libusb-1.0 could not be initialised (Other error)");
}

// This machine's real USB stack through the production adapter: whatever is attached, the
// calls go through and nothing is claimed from a device that is not a UBOOT board.
TEST(LibusbAdapter, RunsAgainstThisMachine) {
  auto usb = make_libusb_api();
  auto report = usb_diagnostic_report(*usb);
  const bool none = report == "No JieLi-range USB devices found at all.\n";
  const bool some = report.starts_with("\ndevice 0x");
  const bool no_library = report.starts_with("usb enumerate failed: ");
  EXPECT_TRUE(none || some || no_library) << report;
  if (none) {
    EXPECT_TRUE(trigger_uboot(*usb));
    EXPECT_EQ(open_uboot_device(*usb).error(), kNoUbootDeviceText);
  }
}

}  // namespace
}  // namespace veltra
