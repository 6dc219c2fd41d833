#pragma once
// The USB diagnostic report: every attached device in the JieLi vendor-id range, whether it
// opens, and per interface alternate setting its class, endpoints and whether it can be claimed.
#include <cstdint>
#include <string>

#include "config/boards.hpp"  // JIELI_RANGE_VENDOR_IDS: the UBOOT and the runtime vendor ids
#include "uboot/usb_api.hpp"

namespace veltra {

// Never fails: a device list that cannot be read becomes the report. Leaves nothing claimed or
// open.
std::string usb_diagnostic_report(UsbApi& usb);

}  // namespace veltra
