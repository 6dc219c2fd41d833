#pragma once
// Descriptions of simulated boards and scenarios, and their JSON form (docs/simulator.md).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "hid/hid_api.hpp"

namespace veltra::sim {

// One HID interface of a board, as enumeration reports it.
struct InterfaceConfig {
  HidDeviceRecord record;
  // Whether the firmware's text traffic and telemetry run over this interface (vendor-defined
  // and page-0 interfaces by default; a keyboard interface opens but stays silent).
  bool carries_text = true;
  // Opening fails with this library message while set.
  std::optional<std::string> open_error;
};

// The figures the firmware reports in its telemetry feature report.
struct TelemetryConfig {
  std::uint32_t cpu_clock_hz = 240'000'000;
  std::uint8_t cpu_load = 6;
  std::uint8_t task_id = 3;
  std::uint16_t volume = 16;
  std::uint32_t total_ram = 131'072;
  std::uint32_t free_ram = 49'152;
  std::uint32_t min_free_ram = 40'960;
  std::optional<std::uint32_t> uptime_sec;  // nullopt: seconds since the board was attached
  std::string top_task = "dsp";
  // Figures wander between polls (load, free RAM, task) with a load spike above 20 % now and
  // then; off, they stay as set.
  bool drift = true;
  std::uint32_t seed = 1;
};

struct FirmwareConfig {
  std::string version = "1.4.2";
  // A 0x01 report arrives when the board has been idle this long; zero: never.
  std::chrono::milliseconds keepalive{0};
};

struct BoardConfig {
  std::string id = "board1";
  // The USB socket the board sits in ("1-2"), the same for both of its faces. Empty: the world
  // gives it the next free "1-N" when it is attached; nullopt: the platform cannot tell.
  std::optional<std::string> location = std::string();
  std::vector<InterfaceConfig> interfaces;
  FirmwareConfig firmware;
  TelemetryConfig telemetry;
  // The description of the board's USB face (sim/usb_board.hpp), checked when parsed.
  Json usb = Json::object();
};

// hidapi as a whole.
struct HidapiConfig {
  bool init_fails = false;
};

struct Scenario {
  HidapiConfig hidapi;
  std::vector<BoardConfig> boards;
};

Result<BoardConfig> parse_board(const Json& json);
// Sets the figures named in `json` (a telemetry object), leaving the others as they are.
Status apply_telemetry(const Json& json, TelemetryConfig& config);
Result<Scenario> parse_scenario(const Json& json);
Result<Scenario> load_scenario_file(const std::string& path);

// The board the simulator attaches when no scenario is given: one Veltra Lite with a
// vendor-defined interface and a consumer-control interface.
BoardConfig default_board();

Json to_json(const BoardConfig& board);

// Hex helpers for raw reports: "02 4f 4b", "024f4b" and "02:4f:4b" all read the same.
Result<std::vector<std::uint8_t>> parse_hex(std::string_view text);
using veltra::to_hex;

}  // namespace veltra::sim
