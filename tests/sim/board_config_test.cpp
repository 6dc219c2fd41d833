/*
 * Checks how JSON descriptions become simulated boards, and that a faulty description gives an
 * error naming the member at fault. Parsed boards are turned back with `to_json`, which serves
 * both for the round trip and for comparing the shipped default scenario with the built-in board.
 * Ids and strings that a description leaves out come from constants, and the board table tests
 * hold those constants against the functions the app uses to classify devices. The hex helpers are
 * tested at the end.
 */
#include "sim/board_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/boards.hpp"
#include "hid/device_entry.hpp"
#include "sim/usb_board.hpp"
#include "uboot/transport.hpp"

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
  // `path_hex` is for paths that are not valid text: `2fff00` is a slash, 0xFF and a zero byte.
  // The explicit length 3 keeps that zero in the expected string.
  EXPECT_EQ(board->interfaces[1].record.path, std::string("/\xFF\0", 3));
  EXPECT_FALSE(board->interfaces[1].carries_text) << "a keyboard page carries no text by default";
  EXPECT_EQ(board->firmware.version, "9.9");
  EXPECT_EQ(board->firmware.keepalive.count(), 250);
  EXPECT_EQ(board->telemetry.cpu_load, 30);
  // An explicit null stays "no value"; it is not filled in from a default.
  EXPECT_EQ(board->telemetry.uptime_sec, std::nullopt);
  EXPECT_FALSE(board->telemetry.drift);

  // Whatever `to_json` writes must be readable by `parse_board` and give the same JSON again,
  // including the null string and the path that is not text. A field added to only one of the two
  // directions can get lost here.
  auto again = parse_board(to_json(*board));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(to_json(*again), to_json(*board));
}

TEST(BoardConfig, LeftOutIdsAndStringsComeFromTheBoardTable) {
  // Leaving a string out and setting it to null differ: the first interface gets the default
  // strings, the second has none at all.
  auto board = parse_board(Json::parse(R"({"interfaces": [
      {"path": "/dev/plain"},
      {"path": "/dev/other", "vendor_id": "0x5a10", "product_id": 2, "product_string": null,
       "manufacturer_string": null}]})"));
  ASSERT_TRUE(board) << board.error();
  const auto& plain = board->interfaces[0].record;
  EXPECT_EQ(plain.vendor_id, kSimulatedVendorId);
  EXPECT_EQ(plain.product_id, kSimulatedProductId);
  EXPECT_EQ(plain.product_string, std::string(kDefaultProductString));
  EXPECT_EQ(plain.manufacturer_string, std::string(MAKER_MANUFACTURER));
  const auto& other = board->interfaces[1].record;
  EXPECT_EQ(other.vendor_id, 0x5A10);
  EXPECT_EQ(other.product_id, 2);
  EXPECT_EQ(other.product_string, std::nullopt) << "null: the device reports none";
  EXPECT_EQ(other.manufacturer_string, std::nullopt);

  // An empty object is a complete description here, since each member checked below has a default.
  auto usb = parse_uboot_board_config(Json::object());
  ASSERT_TRUE(usb) << usb.error();
  EXPECT_EQ(usb->runtime_vendor_id, kSimulatedVendorId);
  EXPECT_EQ(usb->runtime_product_id, kSimulatedProductId);
  EXPECT_EQ(usb->runtime_product, kDefaultProductString);
  EXPECT_EQ(usb->uboot_vendor_id, kSimulatedUbootVendorId);
  EXPECT_EQ(usb->uboot_product_id, kSimulatedUbootProductId);
}

// config/boards.json may change; the simulated board must stay a board the app works with.
TEST(BoardTable, TheSimulatedBoardIsOneTheAppTalksTo) {
  HidDeviceRecord record;
  record.vendor_id = kSimulatedVendorId;
  record.product_id = kSimulatedProductId;
  record.usage_page = 0xFF00;
  EXPECT_TRUE(is_candidate(record));
  // The two identities must not overlap: the runtime ids can be asked to reboot but are not a
  // U-Boot device, and the U-Boot ids are the reverse.
  EXPECT_TRUE(is_reboot_target(kSimulatedVendorId, kSimulatedProductId));
  EXPECT_FALSE(is_uboot_identity(kSimulatedVendorId, kSimulatedProductId));
  EXPECT_TRUE(is_uboot_identity(kSimulatedUbootVendorId, kSimulatedUbootProductId));
  EXPECT_FALSE(is_reboot_target(kSimulatedUbootVendorId, kSimulatedUbootProductId));
}

TEST(BoardTable, TheDiagnosticRangeIsTheUbootAndRuntimeVendorsInOrder) {
  // The set sorts the ids and merges repeats, so the range list must be ascending and name a
  // vendor found in both lists only once.
  std::set<std::uint16_t> both(UBOOT_VENDOR_IDS.begin(), UBOOT_VENDOR_IDS.end());
  both.insert(JIELI_RUNTIME_VENDOR_IDS.begin(), JIELI_RUNTIME_VENDOR_IDS.end());
  EXPECT_TRUE(std::ranges::equal(JIELI_RANGE_VENDOR_IDS, both));
}

TEST(BoardConfig, NamesTheFaultyMember) {
  // The numeric cases lie outside their field: 70000 does not fit 16 bits and 256, one above the
  // limit, does not fit a byte. List members are named with their index, as in `interfaces[0]`.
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
    // The path starts at the source folder, so the test does not depend on the directory it is run
    // from.
    auto scenario =
        load_scenario_file(std::string(VELTRA_SOURCE_DIR) + "/src/sim/scenarios/" + name);
    ASSERT_TRUE(scenario) << scenario.error();
    EXPECT_FALSE(scenario->boards.empty()) << name;
  }
  auto shipped =
      load_scenario_file(std::string(VELTRA_SOURCE_DIR) + "/src/sim/scenarios/default.json");
  // `default.json` and `default_board()` describe the same board twice; a change to one has to be
  // made in the other.
  EXPECT_EQ(to_json(shipped->boards.at(0)), to_json(default_board()))
      << "the file documents the built-in board";
  EXPECT_EQ(load_scenario_file("/nonexistent.json").error(),
            "cannot read scenario file /nonexistent.json");
  // The fault inside a board is reported with the board's position in front: `boards[0].` and then
  // the member's own path.
  auto bad = parse_scenario(Json::parse(R"({"boards": [{"interfaces": 3}]})"));
  EXPECT_EQ(bad.error(), "boards[0].interfaces: expected a non-empty array");
}

TEST(Hex, ReadsSeparatedOrPlainDigits) {
  const std::vector<std::uint8_t> expected = {0x02, 0x4F, 0x4B};
  for (const char* text : {"024f4b", "02 4F 4b", "02:4f:4b", "02-4f-4b"}) {
    EXPECT_EQ(parse_hex(text), Result<std::vector<std::uint8_t>>(expected)) << text;
  }
  // Separators may stand between bytes but not inside one, so `0 2` is refused instead of being
  // read as 0x02.
  EXPECT_EQ(parse_hex("0 2").error(), "hex bytes must have two digits");
  EXPECT_EQ(parse_hex("zz").error(), "not a hex digit: z");
  EXPECT_EQ(to_hex(expected), "024f4b");
}

}  // namespace
}  // namespace veltra::sim
