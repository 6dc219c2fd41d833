#include "sim/board_config.hpp"

#include <gtest/gtest.h>

namespace veltra::sim {
namespace {

TEST(BoardConfig, ReadsBoardsWithHexOrDecimalNumbers) {
  auto board = parse_board(Json::parse(R"({
    "id": "b",
    "interfaces": [
      {"path": "/dev/x", "vendor_id": "0x4C4A", "product_id": 16725, "usage_page": "0xff00",
       "manufacturer_string": null, "product_string": "P", "interface_number": -1},
      {"path_hex": "2fff00", "vendor_id": 1, "usage_page": 1}
    ],
    "firmware": {"version": "9.9", "keepalive_ms": 250},
    "telemetry": {"cpu_load": 30, "uptime_sec": null, "top_task": "bt", "drift": false}
  })"));
  ASSERT_TRUE(board) << board.error();
  ASSERT_EQ(board->interfaces.size(), 2u);
  const auto& first = board->interfaces[0];
  EXPECT_EQ(first.record.vendor_id, 0x4C4A);
  EXPECT_EQ(first.record.product_id, 16725);
  EXPECT_EQ(first.record.usage_page, 0xFF00);
  EXPECT_EQ(first.record.interface_number, -1);
  EXPECT_EQ(first.record.manufacturer_string, std::nullopt);
  EXPECT_EQ(first.record.product_string, "P");
  EXPECT_TRUE(first.carries_text);
  EXPECT_EQ(board->interfaces[1].record.path, std::string("/\xFF\0", 3));
  EXPECT_FALSE(board->interfaces[1].carries_text) << "a keyboard page carries no text by default";
  EXPECT_EQ(board->firmware.version, "9.9");
  EXPECT_EQ(board->firmware.keepalive.count(), 250);
  EXPECT_EQ(board->telemetry.cpu_load, 30);
  EXPECT_EQ(board->telemetry.uptime_sec, std::nullopt);
  EXPECT_FALSE(board->telemetry.drift);

  auto again = parse_board(to_json(*board));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(to_json(*again), to_json(*board));
}

TEST(BoardConfig, NamesTheFaultyMember) {
  const std::pair<const char*, std::string> cases[] = {
      {R"([])", "description: expected an object"},
      {R"({"interfaces": []})", "interfaces: expected a non-empty array"},
      {R"({"interfaces": [{"vendor_id": 1}]})", "interfaces[0].path: expected a string"},
      {R"({"interfaces": [{"path": "p", "vendor_id": 70000}]})",
       "interfaces[0].vendor_id: expected an integer 0..65535"},
      {R"({"interfaces": [{"path": "p", "usage_page": "0xZZ"}]})",
       "interfaces[0].usage_page: expected an integer 0..65535"},
      {R"({"interfaces": [{"path": "p", "product_string": 5}]})",
       "interfaces[0].product_string: expected a string or null"},
      {R"({"interfaces": [{"path_hex": "abc"}]})",
       "interfaces[0].path_hex: odd number of hex digits"},
      {R"({"interfaces": [{"path": "p"}], "telemetry": {"cpu_load": 256}})",
       "telemetry.cpu_load: expected an integer 0..255"},
      {R"({"interfaces": [{"path": "p"}], "telemetry": {"drift": 1}})",
       "telemetry.drift: expected true or false"},
  };
  for (const auto& [json, error] : cases) {
    auto board = parse_board(Json::parse(json));
    ASSERT_FALSE(board) << json;
    EXPECT_EQ(board.error(), error) << json;
  }
}

TEST(Scenario, ShippedScenariosLoad) {
  for (const char* name : {"default.json", "quiet.json", "hidapi_broken.json", "two_boards.json"}) {
    auto scenario =
        load_scenario_file(std::string(VELTRA_SOURCE_DIR) + "/src/sim/scenarios/" + name);
    ASSERT_TRUE(scenario) << scenario.error();
    EXPECT_FALSE(scenario->boards.empty()) << name;
  }
  auto shipped =
      load_scenario_file(std::string(VELTRA_SOURCE_DIR) + "/src/sim/scenarios/default.json");
  EXPECT_EQ(to_json(shipped->boards.at(0)), to_json(default_board()))
      << "the file documents the built-in board";
  EXPECT_EQ(load_scenario_file("/nonexistent.json").error(),
            "cannot read scenario file /nonexistent.json");
  auto bad = parse_scenario(Json::parse(R"({"boards": [{"interfaces": 3}]})"));
  EXPECT_EQ(bad.error(), "boards[0].interfaces: expected a non-empty array");
}

TEST(Hex, ReadsSeparatedOrPlainDigits) {
  const std::vector<std::uint8_t> expected = {0x02, 0x4F, 0x4B};
  for (const char* text : {"024f4b", "02 4F 4b", "02:4f:4b", "02-4f-4b"}) {
    EXPECT_EQ(parse_hex(text), Result<std::vector<std::uint8_t>>(expected)) << text;
  }
  EXPECT_EQ(parse_hex("0 2").error(), "hex bytes must have two digits");
  EXPECT_EQ(parse_hex("zz").error(), "not a hex digit: z");
  EXPECT_EQ(to_hex(expected), "024f4b");
}

}  // namespace
}  // namespace veltra::sim
