#pragma once
// The production USB backend: libusb-1.0 with its default context, initialised once per
// process on first use (safe against concurrent first callers). When the library cannot be
// initialised, listing devices fails with UsbError::init_failure, whose text reads
// "libusb-1.0 could not be initialised (<cause>)".
#include <memory>

#include "uboot/usb_api.hpp"

namespace veltra {

std::shared_ptr<UsbApi> make_libusb_api();

}  // namespace veltra
