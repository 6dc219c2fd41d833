#pragma once
#include <string_view>

namespace veltra {

// Writes one diagnostic line to standard error in a single write, so that lines from several
// threads never interleave. The text opens with its area's tag, e.g. "[HID_RX] …".
void log_line(std::string_view line) noexcept;

}  // namespace veltra
