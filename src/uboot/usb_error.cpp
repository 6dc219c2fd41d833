/*
 * Maps libusb return codes to UsbError values and looks up each kind's name and message in one
 * constant table, using the enum's numeric value as the index.
 */
#include <array>

#include "uboot/usb_api.hpp"

namespace veltra {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// Indexed by UsbError::Kind; codes -1 … -12 map onto the first twelve entries in order.
constexpr std::array<KindInfo, 14> kKinds{{
    {"Io", "Input/Output Error"},
    {"InvalidParam", "Invalid parameter"},
    {"Access", "Access denied (insufficient permissions)"},
    {"NoDevice", "No such device (it may have been disconnected)"},
    {"NotFound", "Entity not found"},
    {"Busy", "Resource busy"},
    {"Timeout", "Operation timed out"},
    {"Overflow", "Overflow"},
    {"Pipe", "Pipe error"},
    {"Interrupted", "System call interrupted (perhaps due to signal)"},
    {"NoMem", "Insufficient memory"},
    {"NotSupported", "Operation not supported or unimplemented on this platform"},
    {"BadDescriptor", "Malformed descriptor"},
    {"Other", "Other error"},
}};

// There is no bounds check, so the enum and the table must keep the same order and length: a kind
// added to one alone would pick the wrong text or read past the end.
const KindInfo& info(UsbError::Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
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
