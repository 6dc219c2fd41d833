#pragma once
// The running boards as the HID side sees them: one interface per board (the one the app's
// reconnection would open), found by the board's USB location.
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "hid/device_entry.hpp"
#include "hid/hid_api.hpp"

namespace veltra::cli {

// Initialises `api` and lists one record per board, in enumeration order: among the candidate
// interfaces of one USB location, a vendor-defined page before page 0 (a board whose location
// cannot be told counts once per interface). Call before the HID actor owns `api`.
Result<std::vector<HidDeviceRecord>> hid_board_records(HidApi& api);

// The board at `location`, or the only board when none is named. Errors: "no running board",
// "no running board at USB location X", "more than one board is running (USB locations …):
// choose one with --device".
Result<HidDeviceRecord> choose_hid_board(const std::vector<HidDeviceRecord>& boards,
                                         const std::optional<std::string>& location);

}  // namespace veltra::cli
