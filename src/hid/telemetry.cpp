#include "hid/telemetry.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/byte_order.hpp"
#include "core/debug_string.hpp"

namespace veltra {

namespace {

float kilobytes(std::uint32_t bytes) {
  return static_cast<float>(bytes) * 0.0009765625f;
}

bool is_white_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The sequence that ends `text`.
Utf8Sequence last_sequence(std::string_view text) {
  std::size_t begin = text.size() - 1;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
    --begin;
  return decode_utf8(text, begin);
}

// `text` (valid UTF-8) without the characters that match at either end.
template <typename Pred>
std::string_view trim(std::string_view text, Pred matches) {
  const auto matching = [&](const Utf8Sequence& sequence) {
    return sequence.code_point && matches(*sequence.code_point);
  };
  while (!text.empty()) {
    const Utf8Sequence first = decode_utf8(text, 0);
    if (!matching(first)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    const Utf8Sequence last = last_sequence(text);
    if (!matching(last)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

// Bytes 28..31 as text: NULs, then white space, removed from both ends.
std::string task_name(std::span<const std::uint8_t> field) {
  const std::string text =
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
  std::string_view name = trim(text, [](char32_t c) { return c == 0; });
  name = trim(name, is_white_space);
  return std::string(name);
}

}  // namespace

std::optional<TelemetrySample> decode_telemetry(std::span<const std::uint8_t> report) {
  if (report.size() < 24 || report[0] != 0x4A || report[1] != 0x4C) return std::nullopt;
  TelemetrySample sample;
  sample.cpu_clk_mhz = read_le<std::uint32_t>(report, 4) / 1'000'000;
  sample.cpu_usage_percent = report[8];
  sample.curr_task = report[9];
  sample.volume = read_le<std::uint16_t>(report, 10);
  sample.total_ram_kb = kilobytes(read_le<std::uint32_t>(report, 12));
  sample.free_ram_kb = kilobytes(read_le<std::uint32_t>(report, 16));
  const float used = sample.total_ram_kb - sample.free_ram_kb;
  sample.used_ram_kb = used < 0.0f ? 0.0f : used;
  sample.min_free_ram_kb = kilobytes(read_le<std::uint32_t>(report, 20));
  if (report.size() >= 28) sample.uptime_sec = read_le<std::uint32_t>(report, 24);
  if (report.size() >= 32) sample.top_task = task_name(report.subspan(28, 4));
  return sample;
}

Json to_json(const TelemetrySample& sample) {
  Json json;
  json["cpu_clk_mhz"] = sample.cpu_clk_mhz;
  json["cpu_usage_percent"] = sample.cpu_usage_percent;
  json["curr_task"] = sample.curr_task;
  json["volume"] = sample.volume;
  json["total_ram_kb"] = float32_json(sample.total_ram_kb);
  json["free_ram_kb"] = float32_json(sample.free_ram_kb);
  json["used_ram_kb"] = float32_json(sample.used_ram_kb);
  json["min_free_ram_kb"] = float32_json(sample.min_free_ram_kb);
  json["uptime_sec"] = sample.uptime_sec;
  json["top_task"] = sample.top_task;
  return json;
}

std::string spike_line(const TelemetrySample& sample) {
  return "[LIVE_SPIKE] CPU: " + std::to_string(sample.cpu_usage_percent) +
         "%, Task ID: " + std::to_string(sample.curr_task) + ", Top Task: '" + sample.top_task +
         "'";
}

namespace {

// Decimal text of the number 0.d1d2…dk × 10^n, laid out as the JSON writer lays out doubles:
// fixed notation up to 15 integer digits with ".0" after whole values, else an exponent.
std::string decimal_text(bool negative, const std::string& digits, int n) {
  const int k = static_cast<int>(digits.size());
  std::string text = negative ? "-" : "";
  if (k <= n && n <= 15) {
    text += digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
  } else if (0 < n && n <= 15) {
    text += digits.substr(0, static_cast<std::size_t>(n)) + "." +
            digits.substr(static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  } else {
    text += digits.substr(0, 1);
    if (k > 1) text += "." + digits.substr(1);
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
    text += exponent;
  }
  return text;
}

// The shortest digits that read back as `magnitude` (a positive float) and the decimal point
// position n: magnitude ≈ 0.digits × 10^n.
std::pair<std::string, int> shortest_digits(float magnitude) {
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = scientific.find('e');
  std::string digits(scientific.substr(0, e));
  std::erase(digits, '.');
  return {digits, std::atoi(std::string(scientific.substr(e + 1)).c_str()) + 1};
}

bool written_as(const std::string& text) {
  return Json(std::strtod(text.c_str(), nullptr)).dump() == text;
}

}  // namespace

// The JSON writer prints doubles with its own digit generation, which now and then gives more
// digits than needed (128.05762 comes out as 128.05761999999999). So among the texts of the
// shortest length that read back as the float, the first the writer reproduces is taken:
// the nearest one, else its neighbours in the last digit.
std::string float32_text(float value) {
  if (!std::isfinite(value)) return "null";  // JSON has no such number
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
  const bool negative = std::signbit(value);
  const auto [digits, n] = shortest_digits(std::fabs(value));
  const std::string nearest = decimal_text(negative, digits, n);
  if (written_as(nearest)) return nearest;
  const long long base = std::stoll(digits);
  for (long long step = 1; step <= 9; ++step) {
    for (long long candidate : {base - step, base + step}) {
      std::string other = std::to_string(candidate);
      if (other.size() != digits.size()) continue;
      const std::string text = decimal_text(negative, other, n);
      if (std::strtof(text.c_str(), nullptr) == value && written_as(text)) return text;
    }
  }
  return nearest;
}

Json float32_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(std::strtod(float32_text(value).c_str(), nullptr));
}

}  // namespace veltra
