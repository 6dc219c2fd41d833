#pragma once
// The telemetry feature report (ID 0x5A) and the sample the user interface receives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"

namespace veltra {

inline constexpr std::uint8_t kTelemetryReportId = 0x5A;
inline constexpr std::size_t kFeatureBufferSize = 32;

// Payload of "telemetry-update", members in this order.
struct TelemetrySample {
  std::uint32_t cpu_clk_mhz = 0;
  std::uint8_t cpu_usage_percent = 0;
  std::uint8_t curr_task = 0;
  std::uint16_t volume = 0;
  float total_ram_kb = 0;
  float free_ram_kb = 0;
  float used_ram_kb = 0;
  float min_free_ram_kb = 0;
  std::uint32_t uptime_sec = 0;
  std::string top_task;

  bool operator==(const TelemetrySample&) const = default;
};

// Decodes the first `report.size()` bytes returned for the feature report; nullopt when the
// report is shorter than 24 bytes or does not start with "JL".
std::optional<TelemetrySample> decode_telemetry(std::span<const std::uint8_t> report);

Json to_json(const TelemetrySample& sample);

// Loads above this percentage are logged as spikes.
inline constexpr std::uint8_t kSpikeThresholdPercent = 20;
// "[LIVE_SPIKE] CPU: 35%, Task ID: 4, Top Task: 'dsp'"
std::string spike_line(const TelemetrySample& sample);

// The shortest decimal text that reads back as the same 32-bit float, with ".0" after a whole
// value (512.0) and an exponent only beyond the fixed range.
std::string float32_text(float value);
// The JSON number that reads back as the same float. It is written exactly as
// float32_text(value) for every value a telemetry report holds; far outside that range (1.580223e20)
// the JSON writer's shortest-digit search may add digits of its own (1.5802230000000002e+20).
Json float32_json(float value);

}  // namespace veltra
