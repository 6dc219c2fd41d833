#pragma once
#include <string_view>

namespace veltra {

// Writes one diagnostic line to standard error in a single write, so that lines from several
// threads never interleave. The text opens with its area's tag, e.g. "[HID_RX] …".
void log_line(std::string_view line) noexcept;

// Whether log_line writes at all (it does unless told otherwise): a command-line tool keeps
// the libraries' diagnostic lines off its standard error unless asked for them.
void show_log_lines(bool shown) noexcept;

}  // namespace veltra
