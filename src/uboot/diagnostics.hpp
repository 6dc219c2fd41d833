#pragma once
// The USB diagnostic report: every attached device in the JieLi vendor-id range, whether it
// opens, and per interface alternate setting its class, endpoints and whether it can be claimed.
#include <array>
#include <cstdint>
#include <string>

#include "uboot/usb_api.hpp"

namespace veltra {

// The UBOOT and the runtime vendor ids together.
inline constexpr std::array<std::uint16_t, 7> JIELI_RANGE_VENDOR_IDS{0x1544, 0x3252, 0x4888, 0x4A4C,
                                                                     0x4C4A, 0x5A10, 0xDA01};

// Never fails: a device list that cannot be read becomes the report. Leaves nothing claimed or
// open.
std::string usb_diagnostic_report(UsbApi& usb);

}  // namespace veltra
