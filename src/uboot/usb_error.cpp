#include "uboot/usb_api.hpp"

#include "config/contract.hpp"

namespace veltra {

namespace {

// Indexed by UsbError::Kind; codes -1 … -12 map onto the first twelve entries in order. The
// texts are the front ends' too (config/contract.json).
static_assert(contract::kUsbErrors.size() == static_cast<std::size_t>(UsbError::Kind::Other) + 1);

const contract::UsbErrorText& info(UsbError::Kind kind) {
  return contract::kUsbErrors[static_cast<std::size_t>(kind)];
}

}  // namespace

UsbError UsbError::from_code(int code) {
  // Code -1 gives index 0 (Io) and -12 gives index 11 (NotSupported); 0, positive codes and -13
  // become Other.
  if (code <= -1 && code >= -12) return UsbError(static_cast<Kind>(-code - 1));
  return UsbError(Kind::Other);
}

UsbError UsbError::init_failure(Kind cause) {
  UsbError error(cause);
  error.init_failed_ = true;
  return error;
}

std::string_view UsbError::name() const {
  return info(kind_).name;
}

std::string UsbError::display_text() const {
  std::string text(info(kind_).text);
  if (init_failed_) return "libusb-1.0 could not be initialised (" + text + ")";
  return text;
}

}  // namespace veltra
