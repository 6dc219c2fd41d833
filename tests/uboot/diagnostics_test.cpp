// The USB diagnostic report over simulated devices, and the production adapter on this machine.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sim_rig.hpp"
#include "uboot/diagnostics.hpp"
#include "uboot/libusb_api.hpp"
#include "uboot/transport.hpp"

namespace veltra {
namespace {

using testing::SimRig;
using testing::simulated_device_line;

// What the verdict tells the user to do about a device this user may not open: Linux grants
// access through our udev rule, Windows through the driver bound to the device.
#ifdef _WIN32
constexpr std::string_view kAccessHint = "its driver does not let this user open it";
#else
// Both the text report and the JSON record end their verdict on an Access failure with this hint.
// The hints for Busy and NoDevice are the same on both platforms and stand written out in the
// cases.
constexpr std::string_view kAccessHint = "install the udev rule";
#endif

// Attaches the devices of a JSON array of descriptions (sim/usb_device.hpp), each at its
// "location" when it names one.
std::vector<std::shared_ptr<sim::SimStaticUsbDevice>> attach(SimRig& rig, const char* devices) {
  // The returned pointers let a test look at the same device objects after a report has run and
  // count the handles and claims left on them. They keep the order of the JSON array, which is
  // also the order of the blocks in the expected reports.
  std::vector<std::shared_ptr<sim::SimStaticUsbDevice>> attached;
  for (const auto& description : Json::parse(devices)) {
    auto device = rig.add(description);
    // A device without this key has no known location: the report then numbers it by its place,
    // and the JSON record holds null.
    if (description.contains("location"))
      device->set_location(description["location"].get<std::string>());
    attached.push_back(std::move(device));
  }
  return attached;
}

// Whole reports are compared as text, so blank lines and line ends count too. A block is an empty
// line, the location and serial number, the ids, the result of opening, one line for each
// interface setting and the verdict. When the configuration cannot be read, its error stands in
// place of the opening and interface lines.
TEST(UsbDiagnosticReport, Reports) {
  struct Case {
    const char* what;
    const char* devices;  // JSON array of device descriptions
    std::string report;
  };
  // Some rules the cases fix: a vendor id outside the range, such as 0x046d, and a device with an
  // unreadable descriptor leave no trace in the report. Interfaces are listed even if opening
  // fails, but without the claim and kdrv_active parts. Alternate settings of one interface get a
  // line each. In update mode the verdict needs both a class 8 interface and a successful claim:
  // 0x4c4a:0x1000 has the class but its claim is Busy, 0x4c4a:0x2542 with class 3 can be claimed
  // but lacks the class, and neither can be programmed. A failed release does not change the
  // verdict.
  const Case cases[] = {
      {"a board in update mode on a system without kernel-driver queries",
       R"([{"vendor_id": "0x4c4a", "product_id": "0x2542", "kernel_driver": "NotSupported",
            "location": "1-1",
            "interfaces": [[{"number": 0, "class": 8, "endpoints": [
              {"address": "0x81", "type": "bulk"}, {"address": "0x01", "type": "bulk"}]}]]}])",
       "\nUSB 1-1, no serial number\n"
       "device 0x4c4a:0x2542\n"
       "  open: OK\n"
       "  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk] claim:OK kdrv_active:Err(NotSupported)\n"
       "  verdict: in update mode, can be programmed\n"},
      {"only other devices", R"([{"vendor_id": "0x046d", "product_id": "0xc52b"}])",
       "No JieLi-range USB devices found at all.\n"},
      {"nothing attached", "[]", "No JieLi-range USB devices found at all.\n"},
      {"cannot be opened for lack of permission",
       R"([{"vendor_id": "0x5a10", "product_id": "0x0001", "open_error": "Access",
            "location": "3-2.1", "serial": "AB12",
            "interfaces": [[{"number": 0, "class": 3, "endpoints": [
              {"address": "0x81", "type": "interrupt"}]}], [{"number": 1, "class": 255}]]}])",
       "\nUSB 3-2.1, serial number unknown (not opened)\n"
       "device 0x5a10:0x0001\n"
       "  open: FAILED: Access denied (insufficient permissions)\n"
       "  iface #0 class 0x03 eps[0x81/Interrupt]\n"
       "  iface #1 class 0xff eps[]\n"
       "  verdict: cannot be opened: Access denied (insufficient permissions) — " +
           std::string(kAccessHint) + "\n"},
      {"a running board with two alternate settings, every transfer type, a driver bound",
       R"([{"vendor_id": "0xda01", "product_id": "0x1234", "kernel_driver": true,
            "location": "2-1", "serial": "SN-42",
            "interfaces": [[{"number": 2, "class": 1, "endpoints": []},
                            {"number": 2, "alternate": 1, "class": 1, "endpoints": [
                              {"address": "0x00", "type": "control"},
                              {"address": "0x83", "type": "isochronous"},
                              {"address": "0x04", "type": "bulk"},
                              {"address": "0x85", "type": "interrupt"}]}]]}])",
       "\nUSB 2-1, serial number SN-42\n"
       "device 0xda01:0x1234\n"
       "  open: OK\n"
       "  iface #2 class 0x01 eps[] claim:OK kdrv_active:Ok(true)\n"
       "  iface #2 class 0x01 eps[0x00/Control,0x83/Isochronous,0x04/Bulk,0x85/Interrupt] "
       "claim:OK kdrv_active:Ok(true)\n"
       "  verdict: running board, reachable\n"},
      {"update mode with its interface taken, configuration unreadable, descriptor unreadable",
       R"([{"vendor_id": "0x4c4a", "product_id": "0x1000", "claim_error": "Busy",
            "location": "1-1", "interfaces": [[{"number": 0, "class": 8}]]},
           {"vendor_id": "0x4a4c", "product_id": "0x0003", "config_error": "Io",
            "location": "1-2"},
           {"vendor_id": "0x4c4a", "product_id": "0x0004", "descriptor_error": "Io"}])",
       "\nUSB 1-1, no serial number\n"
       "device 0x4c4a:0x1000\n"
       "  open: OK\n"
       "  iface #0 class 0x08 eps[] claim:FAIL(Resource busy) kdrv_active:Ok(false)\n"
       "  verdict: in update mode, cannot be programmed: its interface cannot be claimed "
       "(Resource busy)\n"
       "\nUSB 1-2, serial number unknown (not opened)\n"
       "device 0x4a4c:0x0003\n"
       "  config desc error: Input/Output Error\n"
       "  verdict: cannot be examined: Input/Output Error\n"},
      {"a release that fails, a serial number that cannot be read",
       R"([{"vendor_id": "0x3252", "product_id": "0x1544", "release_error": "Io",
            "location": "4-1", "serial": null,
            "interfaces": [[{"number": 0, "class": 8}], [{"number": 1, "class": 8}]]}])",
       "\nUSB 4-1, serial number unreadable (Pipe error)\n"
       "device 0x3252:0x1544\n"
       "  open: OK\n"
       "  iface #0 class 0x08 eps[] claim:OK kdrv_active:Ok(false)\n"
       "  iface #1 class 0x08 eps[] claim:OK kdrv_active:Ok(false)\n"
       "  verdict: in update mode, can be programmed\n"},
      {"update-mode ids without the mass-storage interface; a product no board uses",
       R"([{"vendor_id": "0x4c4a", "product_id": "0x2542", "location": "1-3",
            "interfaces": [[{"number": 0, "class": 3}]]},
           {"vendor_id": "0x1544", "product_id": "0x0001", "location": "1-4"}])",
       "\nUSB 1-3, no serial number\n"
       "device 0x4c4a:0x2542\n"
       "  open: OK\n"
       "  iface #0 class 0x03 eps[] claim:OK kdrv_active:Ok(false)\n"
       "  verdict: in update mode, cannot be programmed: it shows no mass-storage interface\n"
       "\nUSB 1-4, no serial number\n"
       "device 0x1544:0x0001\n"
       "  open: OK\n"
       "  verdict: not a board: its product id is not one of the boards'\n"},
      {"a busy device and one that left the bus",
       R"([{"vendor_id": "0x4888", "product_id": "0x0002", "open_error": "Busy",
            "location": "5-1"},
           {"vendor_id": "0x4888", "product_id": "0x0002", "open_error": "NoDevice",
            "location": "5-2"}])",
       "\nUSB 5-1, serial number unknown (not opened)\n"
       "device 0x4888:0x0002\n"
       "  open: FAILED: Resource busy\n"
       "  verdict: cannot be opened: Resource busy — another program is using it\n"
       "\nUSB 5-2, serial number unknown (not opened)\n"
       "device 0x4888:0x0002\n"
       "  open: FAILED: No such device (it may have been disconnected)\n"
       "  verdict: cannot be opened: No such device (it may have been disconnected) — it left "
       "the bus while it was examined\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimRig rig;
    // The rig starts with a board already on the bus. Left there, it would add its own block to
    // each report, and the cases that expect no device at all could not come about.
    rig.bus->detach(*rig.board);
    const auto devices = attach(rig, c.devices);
    EXPECT_EQ(usb_diagnostic_report(*rig.bus), c.report);
    for (const auto& device : devices) {  // nothing left claimed or open
      // Examining a device means opening it and claiming its interfaces, so a path that returns
      // early could leave either behind. The counts must be back at zero for the devices whose
      // open, claim or release fails as well.
      EXPECT_EQ(device->open_handles(), 0u);
      EXPECT_EQ(device->claimed_interfaces(), 0u);
    }
  }
}

// The same board twice: the blocks differ in their first line, by location and serial number;
// where the platform cannot tell the location, by their place in the report.
TEST(UsbDiagnosticReport, TwinsAreToldApart) {
  struct Case {
    const char* what;
    const char* devices;
    std::string first, second;
  };
  // The members both twins share, without the braces around them: the strings below open the
  // object, append location and serial number, and close it.
  const char* twin = R"("vendor_id": "0x4c4a", "product_id": "0x4155",
                        "interfaces": [[{"number": 0, "class": 3}]])";
  const std::string both = std::string("[{") + twin + R"(, "location": "1-1", "serial": "SIM0001"},
                                                     {)" +
                           twin + R"(, "location": "1-2", "serial": "SIM0002"}])";
  const std::string nowhere =
      std::string("[{") + twin + R"(, "serial": "SAME"}, {)" + twin + R"(, "serial": "SAME"}])";
  // The cases keep bare pointers into `both` and `nowhere`, so those strings must stay alive and
  // unchanged until the loop is done. Identical serial numbers in the second case leave the place
  // in the report, 1 or 2, as the only difference.
  const Case cases[] = {
      {"at two locations with their own serial numbers", both.c_str(),
       "USB 1-1, serial number SIM0001", "USB 1-2, serial number SIM0002"},
      {"locations unknown, the same serial number", nowhere.c_str(),
       "USB location unknown (device 1 in this report), serial number SAME",
       "USB location unknown (device 2 in this report), serial number SAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimRig rig;
    rig.bus->detach(*rig.board);
    attach(rig, c.devices);
    // Starts with the line end that finishes the first line and ends with one of its own. The "\n"
    // added before each first line below is therefore the blank line that opens a block.
    const std::string block =
        "\ndevice 0x4c4a:0x4155\n  open: OK\n  iface #0 class 0x03 eps[] claim:OK "
        "kdrv_active:Ok(false)\n  verdict: running board, reachable\n";
    EXPECT_EQ(usb_diagnostic_report(*rig.bus), "\n" + c.first + block + "\n" + c.second + block);
  }
}

// One board object goes through both faces: set_state changes the ids, the interface class and the
// endpoints it shows, while the location set once at the start stays. That makes the location the
// means to recognise a board across the switch, since the serial number is gone in update mode.
TEST(UsbDiagnosticReport, TheSimulatedBoardInBothFaces) {
  SimRig rig(testing::board(R"({"serial_number": "SIM0007"})"));
  rig.board->set_location("1-4");
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "\nUSB 1-4, serial number SIM0007\n" + simulated_device_line(false) +
                "\n  open: OK\n"
                "  iface #0 class 0x03 eps[0x81/Interrupt,0x02/Interrupt] claim:OK "
                "kdrv_active:Ok(false)\n"
                "  verdict: running board, reachable\n");
  // In update mode the board names no serial number; its location still tells which it is.
  rig.board->set_state(sim::SimBoardState::Uboot);
  // The argument of simulated_device_line picks the ids of the update-mode face when true and of
  // the running face when false.
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "\nUSB 1-4, no serial number\n" + simulated_device_line(true) +
                "\n  open: OK\n"
                "  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk] claim:OK kdrv_active:Ok(false)\n"
                "  verdict: in update mode, can be programmed\n");
}

TEST(UsbDiagnosticReport, NoDeviceList) {
  SimRig rig;
  // When the bus cannot be listed, the report is this one line without a line end, unlike the
  // reports on devices and the one that finds none, which both end in "\n".
  rig.bus->set_list_failure(UsbError(UsbError::Kind::Access));
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "usb enumerate failed: Access denied (insufficient permissions)");
  // The raw strings need the delimiter j because the JSON text itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string. The device list stays an
  // empty array and does not become null.
  EXPECT_EQ(to_json(diagnose_usb(*rig.bus)).dump(),
            R"j({"error":"usb enumerate failed: Access denied (insufficient permissions)",)j"
            R"j("devices":[]})j");
  // A failure to start the library gets a wording of its own, so a reader can tell it from a bus
  // that could not be listed. The kind of error still follows in parentheses.
  rig.bus->set_list_failure(UsbError::init_failure(UsbError::Kind::Other));
  EXPECT_EQ(usb_diagnostic_report(*rig.bus),
            "usb enumerate failed: libusb-1.0 could not be initialised (Other error)");
}

// The structured form carries what the text says, one record per device, plain values only.
TEST(UsbDiagnosis, RecordsInJson) {
  SimRig rig;
  rig.bus->detach(*rig.board);
  attach(rig, R"j([
      {"vendor_id": "0x4c4a", "product_id": "0x2542", "location": "1-1", "kernel_driver": "NotSupported",
       "interfaces": [[{"number": 0, "class": 8, "endpoints": [
         {"address": "0x81", "type": "bulk"}, {"address": "0x01", "type": "bulk"}]}]]},
      {"vendor_id": "0x4c4a", "product_id": "0x4155", "location": "1-2", "serial": "SIM0002",
       "open_error": "Access", "interfaces": [[{"number": 0, "class": 3}]]},
      {"vendor_id": "0x4c4a", "product_id": "0x4155", "location": "1-3", "serial": "SIM0003",
       "kernel_driver": true, "claim_error": "Busy", "interfaces": [[{"number": 0, "class": 3}]]},
      {"vendor_id": "0x4a4c", "product_id": "0x0003", "config_error": "Io"}])j");
  const Json json = to_json(diagnose_usb(*rig.bus));
  // The top-level error speaks for the listing alone. Two of the four devices below fail in their
  // own way, and their errors stand in their own records.
  EXPECT_EQ(json["error"], Json(nullptr));
  ASSERT_EQ(json["devices"].size(), 4u);
  // Comparing the dump also fixes the order of the keys. Ids and addresses are numbers here, not
  // hex text: 0x4c4a is 19530, 0x2542 is 9538 and endpoint 0x81 is 129. A kernel-driver query the
  // system does not support, Err(NotSupported) in the text report, becomes null.
  EXPECT_EQ(json["devices"][0].dump(),
            R"j({"location":"1-1","vendor_id":19530,"product_id":9538,"serial_number":null,)j"
            R"j("mode":"update-mode","opened":true,"error":null,"interfaces":[{"number":0,)j"
            R"j("alternate":0,"class":8,"endpoints":[{"address":129,"type":"Bulk"},)j"
            R"j({"address":1,"type":"Bulk"}],"claim":"OK","kernel_driver_active":null}],)j"
            R"j("verdict":"in update mode, can be programmed"})j");
  // The device has the serial number SIM0002, yet the record holds null, because the device was
  // not opened. Claim and kernel driver are null for the same reason: they were not tried. The
  // interface is listed all the same, as its description comes from the configuration.
  EXPECT_EQ(json["devices"][1].dump(),
            R"j({"location":"1-2","vendor_id":19530,"product_id":16725,"serial_number":null,)j"
            R"j("mode":"running","opened":false,)j"
            R"j("error":"Access denied (insufficient permissions)","interfaces":[{"number":0,)j"
            R"j("alternate":0,"class":3,"endpoints":[],"claim":null,)j"
            R"j("kernel_driver_active":null}],"verdict":"cannot be opened: Access denied )j"
            R"j((insufficient permissions) — )j" +
                std::string(kAccessHint) + R"j("})j");
  EXPECT_EQ(json["devices"][2]["serial_number"], "SIM0003");
  EXPECT_EQ(json["devices"][2]["interfaces"][0]["claim"], "Resource busy");
  EXPECT_EQ(json["devices"][2]["interfaces"][0]["kernel_driver_active"], true);
  // A running board counts as reachable once it can be opened; a busy interface and an active
  // kernel driver do not matter. In update mode the same Busy claim would give "cannot be
  // programmed".
  EXPECT_EQ(json["devices"][2]["verdict"], "running board, reachable");
  EXPECT_EQ(json["devices"][3]["location"], Json(nullptr));
  EXPECT_EQ(json["devices"][3]["error"], "Input/Output Error");
  // An unreadable configuration gives an empty array, so code that walks the interfaces needs no
  // special case for null.
  EXPECT_EQ(json["devices"][3]["interfaces"], Json::array());
  EXPECT_EQ(json["devices"][3]["verdict"], "cannot be examined: Input/Output Error");
  // No debug notation in any verdict.
  for (const auto& device : json["devices"]) {
    const auto text = device["verdict"].get<std::string>();
    // The text report does use this notation in its kdrv_active fields, for instance "Ok(true)".
    // The verdict is a sentence for the user and must stay free of it.
    EXPECT_EQ(text.find("Ok("), std::string::npos) << text;
    EXPECT_EQ(text.find("Err("), std::string::npos) << text;
  }
}

// This machine's real USB stack through the production adapter: whatever is attached, the
// calls go through and nothing is claimed from a device that is not a UBOOT board.
TEST(LibusbAdapter, RunsAgainstThisMachine) {
  // The outcome depends on what is plugged in and installed, so three forms of report are
  // accepted: no matching device, at least one device block, or a failed listing, which also
  // covers a library that could not be initialised.
  auto usb = make_libusb_api();
  auto report = usb_diagnostic_report(*usb);
  const bool none = report == "No JieLi-range USB devices found at all.\n";
  const bool some = report.starts_with("\nUSB ") && report.find("\ndevice 0x") != std::string::npos;
  const bool no_library = report.starts_with("usb enumerate failed: ");
  EXPECT_TRUE(none || some || no_library) << report;
  if (none) {
    // The trigger asks running boards to reboot, so it is tried only when the report has found no
    // matching device; a real board on this machine is then left alone. With nothing to ask, the
    // trigger succeeds, and it is the opening that reports the missing device.
    EXPECT_TRUE(trigger_uboot(*usb));
    EXPECT_EQ(open_uboot_device(*usb).error(), contract::text::no_uboot_device);
  }
}

}  // namespace
}  // namespace veltra
