#pragma once
// Telemetry as CSV, in the one format the window's export also writes: a `time` column (UTC,
// ISO 8601 with milliseconds), then the members of the "telemetry-update" payload in their
// order; numbers as plain decimals, text quoted only where RFC 4180 needs it.
#include <chrono>
#include <string>

#include "hid/telemetry.hpp"

namespace veltra::cli {

// "time,cpu_clk_mhz,…,top_task"
std::string telemetry_csv_header();

// The sample received at `time`, without a line end.
std::string telemetry_csv_row(const TelemetrySample& sample,
                              std::chrono::system_clock::time_point time);

// "2026-12-14T16:24:20.123Z": what JavaScript's toISOString writes.
std::string iso8601_utc_millis(std::chrono::system_clock::time_point time);

// The shortest decimal text that reads back as `value`, never with an exponent: 48, 47.5,
// 0.1. Empty for a value that is not finite.
std::string plain_number(double value);

// The text as one CSV field: quoted (quotes doubled) when it holds a comma, quote, CR or LF.
std::string csv_field(std::string_view text);

}  // namespace veltra::cli
