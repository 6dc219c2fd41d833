/*
 * Turns telemetry samples into lines of CSV. Header and rows both walk the object that to_json
 * makes of a sample, so they line up as long as it gives every sample the same members in the same
 * order. Nothing is kept between calls.
 */
#include "cli/telemetry_csv.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace veltra::cli {

std::string plain_number(double value) {
  if (!std::isfinite(value)) return {};
  // Fixed notation without a precision: the shortest digits that read back the same value.
  std::array<char, 400> text{};
  // 400 characters are enough: the longest doubles in this notation, near 1e-308, take fewer than
  // 330.
  auto [end, error] =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return {};
  return std::string(text.data(), end);
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string iso8601_utc_millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, also before 1970, so the time of day never turns negative: 1 ms before the epoch
  // is day -1 at 23:59:59.999.
  const auto millis = floor<milliseconds>(time);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss clock(millis - day);
  char text[40];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

namespace {

std::string field_of(const Json& value) {
  if (value.is_string()) return csv_field(value.get<std::string>());
  // Tested before is_number, which holds for integers too: by way of a double, those beyond 2^53
  // could change.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number()) return plain_number(value.get<double>());
  // Null, booleans and nested values give an empty field, which keeps the column.
  return {};
}

}  // namespace

std::string telemetry_csv_header() {
  std::string header = "time";
  const Json members = to_json(TelemetrySample{});
  for (const auto& [key, value] : members.items())
    header += "," + key;
  return header;
}

std::string telemetry_csv_row(const TelemetrySample& sample,
                              std::chrono::system_clock::time_point time) {
  std::string row = iso8601_utc_millis(time);
  const Json members = to_json(sample);
  for (const auto& [key, value] : members.items())
    row += "," + field_of(value);
  return row;
}

}  // namespace veltra::cli
