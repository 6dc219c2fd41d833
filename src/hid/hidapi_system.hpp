#pragma once
// The production HID adapter over the system's hidapi library (hidraw backend on Linux).
#include <memory>

#include "hid/hid_api.hpp"

namespace veltra {

std::shared_ptr<HidApi> make_system_hid_api();

}  // namespace veltra
