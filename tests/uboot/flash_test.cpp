// The flashing procedure against the simulated board on a stepping clock: the events of a run,
// the loader stage, erase and write plans as the board receives them, retries, the wait for the
// board, and the device released on every path.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <utility>

#include "ipc/uboot_commands.hpp"
#include "sim/usb_loader.hpp"
#include "sim_rig.hpp"
#include "uboot/flash.hpp"
#include "uboot/transport.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using sim::SimCommandFault;
using sim::SimUbootBoardConfig;
using testing::board;
using testing::RecordingSink;
using testing::SimRig;
using testing::uboot_board;

// Bytes from a linear congruential generator: the same size and seed give the same image on each
// run and platform, so a test can build the image again instead of keeping it. The top byte of the
// state is used because the low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> image_of(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> image(size);
  std::uint32_t state = 0x9E3779B9u * seed;
  for (auto& byte : image) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

// What a run leaves behind for the checks: its status and the payload of each event, as JSON text
// in the order sent.
struct Run {
  Status result;
  std::vector<std::string> events;
};

// One run of the procedure, with the simulated board's loader unless told otherwise.
Run flash(SimRig& rig, std::span<const std::uint8_t> image,
          std::span<const std::uint8_t> loader = sim::simulated_loader_image()) {
  auto sink = std::make_shared<RecordingSink>();
  // Bus and clock come from the rig, so the waits of the procedure move simulated time and the
  // test itself does not sleep.
  Status result =
      flash_via_uboot(image, flash_progress_to(AppHandle(sink)), {*rig.bus, *rig.clock, loader});
  // The event name is checked here for all runs, which is why Run keeps the payloads alone.
  for (const auto& [event, payload] : sink->events())
    EXPECT_EQ(event, "fw-progress");
  return {result, sink->payload_texts()};
}

std::vector<std::uint16_t> opcodes(const sim::SimUbootBoard& board) {
  std::vector<std::uint16_t> list;
  for (const auto& record : board.command_log())
    list.push_back(record.opcode);
  return list;
}

std::size_t count(const std::vector<std::uint16_t>& list, std::uint16_t opcode) {
  return static_cast<std::size_t>(std::ranges::count(list, opcode));
}

// Holds after success and failure alike: a handle or claim left open would keep the device from
// the next user. Tests call it once the run has returned.
void expect_released(const SimRig& rig) {
  EXPECT_EQ(rig.board->open_handles(), 0u);
  EXPECT_EQ(rig.board->claimed_interfaces(), 0u);
}

// The events for an image of 1000 bytes written in blocks of 512: after the first block 512 of
// 1000 bytes are done, 51 percent rounded down, and after the second all of them. Tests without
// the loader stage take a copy and remove the third entry.
const std::vector<std::string> kEventsWithLoader = {R"({"stage":"Entering UBOOT…"})",
                                                    R"({"stage":"Preparing loader…"})",
                                                    R"({"stage":"Starting loader…"})",
                                                    R"({"stage":"Erasing…"})",
                                                    R"({"stage":"Writing…"})",
                                                    R"({"percent":51})",
                                                    R"({"percent":100})",
                                                    R"({"stage":"Resetting…"})",
                                                    R"({"done":true})"};

TEST(FlashViaUboot, RunWithLoaderFromARunningBoard) {
  SimRig rig(board(R"({"write_size": 512})"));
  const auto image = image_of(1000);
  auto run = flash(rig, image);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.events, kEventsWithLoader);

  // The loader went to RAM in 58 blocks of 512 from 0x12000, then the board was started.
  auto log = rig.board->command_log();
  // The 64 entries in order: 58 loader blocks, the loader start, the chunk size query, one sector
  // erase, two flash writes and the reset. One erase is enough because 1000 bytes fit into a
  // sector of 4096.
  ASSERT_EQ(log.size(), 58u + 1 + 1 + 1 + 2 + 1);
  for (std::size_t k = 0; k < 58; ++k) {
    EXPECT_EQ(log[k].opcode, CMD_WRITE_RAM);
    // Blocks follow each other without gaps: block 1 goes to 0x12200 and the last one, k = 57, to
    // 0x19200. The address stands in the first four parameter bytes, highest byte first.
    const std::uint32_t address = 0x12000 + 512 * k;
    EXPECT_EQ(log[k].parameters[0] << 24 | log[k].parameters[1] << 16 | log[k].parameters[2] << 8 |
                  log[k].parameters[3],
              address);
    EXPECT_EQ(log[k].status, 0);
  }
  EXPECT_EQ(log[58].opcode, CMD_RUN_RAM);
  // The first four bytes are the start address 0x00012000, the same place the first loader block
  // was written to.
  EXPECT_EQ(std::vector<std::uint8_t>(log[58].parameters.begin(), log[58].parameters.begin() + 6),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x20, 0x00, 0x00, 0x81}));
  EXPECT_EQ(log[59].opcode, CMD_QUERY_CHUNK_SIZE);
  EXPECT_EQ(log[60].opcode, CMD_ERASE_SECTOR);
  EXPECT_EQ(log[61].opcode, CMD_WRITE_FLASH);
  EXPECT_EQ(log[61].data_length, 512u);
  // The last block is sent at its real length, 1000 - 512 = 488 bytes, and is not padded to the
  // write size.
  EXPECT_EQ(log[62].data_length, 488u);
  EXPECT_EQ(log[63].opcode, CMD_RESET);
  EXPECT_EQ(log[63].parameters[3], 0x01);
  EXPECT_TRUE(rig.board->loader_running());

  // Delays: 500 ms after the trigger, 600 ms after starting the loader, one empty 50 ms drain
  // read after the loader's leftovers, 0.5 ms after each of the two blocks.
  EXPECT_EQ(rig.clock->elapsed(), 500ms + 600ms + 50ms + 1ms);

  // The content is checked in the simulated flash and not only by the commands sent. The two
  // counters below add that each write met erased flash and that no block arrived with a bad
  // checksum.
  EXPECT_EQ(*rig.board->flash_sha256(0, image.size()), sim::sha256_hex(image));
  EXPECT_EQ(rig.board->unerased_writes(), 0u);
  EXPECT_EQ(rig.board->crc_errors(), 0u);
  expect_released(rig);

  // The board boots the new image.
  EXPECT_EQ(rig.board->state(), sim::SimBoardState::Booting);
  // After the reset the board spends simulated time booting, and nothing else advances the clock
  // once the run is over. Without this step it would still be in Booting and the running image
  // could not be checked.
  rig.clock->advance(300ms);
  EXPECT_EQ(rig.board->state(), sim::SimBoardState::Runtime);
  EXPECT_EQ(rig.board->running_image(), sim::sha256_hex(image));
}

// The loader is sent only to a board whose product string carries the marker. A string without it,
// or one that cannot be read (nullopt), is no error: the run goes straight on to erasing.
TEST(FlashViaUboot, WithoutTheMarkerTheLoaderStageIsSkipped) {
  const std::optional<std::string> products[] = {"UBOOT2.00", std::nullopt, ""};
  for (const auto& product : products) {
    SCOPED_TRACE(product.value_or("(unreadable)"));
    auto config = board(R"({"write_size": 512})");
    config.uboot_product = product;
    SimRig rig(config);
    auto run = flash(rig, image_of(1000));
    ASSERT_TRUE(run.result) << run.result.error();
    // "Preparing loader…" stays in the list: it is announced before it is settled whether this
    // board needs the loader.
    auto expected = kEventsWithLoader;
    expected.erase(expected.begin() + 2);  // no "Starting loader…"
    EXPECT_EQ(run.events, expected);
    auto sent = opcodes(*rig.board);
    EXPECT_EQ(count(sent, CMD_WRITE_RAM), 0u);
    EXPECT_EQ(count(sent, CMD_RUN_RAM), 0u);
    EXPECT_EQ(rig.clock->elapsed(), 500ms + 1ms);  // no loader wait, no drain read
    expect_released(rig);
  }
}

TEST(FlashViaUboot, ABoardAlreadyInUbootIsNotAskedToReboot) {
  SimRig rig(uboot_board());
  auto run = flash(rig, image_of(4096));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(rig.board->control_requests().empty());
  // The 500 ms settle belongs to the reboot request and is missing here. What remains is 600 ms
  // for the loader, the 50 ms drain read and 0.5 ms for a single block, as 4096 bytes fit into
  // one.
  EXPECT_EQ(rig.clock->elapsed(), 600ms + 50ms + 500us);
}

TEST(FlashViaUboot, ImagesOfManySizesLandWholeAndErasedAround) {
  struct Case {
    std::size_t size;
    std::uint32_t write_size;
    std::size_t blocks;
  };
  // The number of blocks is the size divided by the write size, rounded up: 65,537 bytes at 4096
  // leave one byte for a 17th block, 70,000 at 64 give 1093.75 and so 1094, and 200,000 at 2048
  // give 97.7 and so 98. The sizes 1, 511 and 4097 sit at or next to the edges of a block.
  const Case cases[] = {
      {1, 4096, 1},       {511, 512, 1},      {4097, 4096, 2},
      {65'537, 4096, 17}, {70'000, 64, 1094}, {200'000, 2048, 98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto config = board(R"({"start_in_uboot": true, "uboot_product": "UBOOT2.00"})");
    config.write_size = c.write_size;
    SimRig rig(config);
    const auto image = image_of(c.size, static_cast<std::uint8_t>(c.size));
    auto run = flash(rig, image);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(count(opcodes(*rig.board), CMD_WRITE_FLASH), c.blocks);
    EXPECT_EQ(*rig.board->flash_sha256(0, c.size), sim::sha256_hex(image));
    // The rest of the erased range is blank.
    const std::size_t end = (c.size + 4095) / 4096 * 4096;
    // From the end of the image to the end of its last sector. For 4097 bytes, end is 8192 and the
    // tail has 4095 bytes. Reading 0xFF there shows that the whole sector was erased and that the
    // short last block wrote nothing past the image.
    auto tail = rig.board->flash(c.size, end - c.size);
    EXPECT_TRUE(std::ranges::all_of(tail, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(rig.board->unerased_writes(), 0u);
    // Percentages rise to 100, one per block.
    std::vector<int> percents;
    for (const auto& text : run.events) {
      auto payload = Json::parse(text);
      if (payload.contains("percent")) percents.push_back(payload["percent"].get<int>());
    }
    ASSERT_EQ(percents.size(), c.blocks);
    // Sorted, but not strictly rising: 1094 blocks share at most 101 whole percentages, so equal
    // neighbours are expected.
    EXPECT_TRUE(std::ranges::is_sorted(percents));
    EXPECT_EQ(percents.back(), 100);
  }
}

// The erase plan uses 64 KiB blocks as long as a whole one fits and 4 KiB sectors for the rest.
// Three blocks cover 196,608 of the 200,000 bytes, up to 0x30000; the remaining 3392 bytes need
// one sector. No erase reaches further than the sector the image ends in.
TEST(FlashViaUboot, EraseCommandsAsTheBoardReceivesThem) {
  SimRig rig(board(R"({"start_in_uboot": true, "uboot_product": "UBOOT2.00"})"));
  ASSERT_TRUE(flash(rig, image_of(200'000)).result);
  std::vector<std::pair<std::uint16_t, std::uint32_t>> erases;
  for (const auto& record : rig.board->command_log()) {
    if (record.opcode != CMD_ERASE_BLOCK && record.opcode != CMD_ERASE_SECTOR) continue;
    const auto& p = record.parameters;
    erases.emplace_back(record.opcode, p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    // An erase has a data stage of 16 bytes too. A board that falls silent during it shows up as a
    // "data IN" timeout in the failure cases further down.
    EXPECT_EQ(record.data_length, 16u);
    EXPECT_EQ(record.status, 0);
  }
  EXPECT_EQ(erases,
            (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{CMD_ERASE_BLOCK, 0x0},
                                                                  {CMD_ERASE_BLOCK, 0x10000},
                                                                  {CMD_ERASE_BLOCK, 0x20000},
                                                                  {CMD_ERASE_SECTOR, 0x30000}}));
}

TEST(FlashViaUboot, WriteSizeFollowsTheBoardsAnswer) {
  struct Case {
    const char* reply;  // nullopt-like: the query fails
    std::size_t blocks_for_8192;
  };
  // The reply is a big-endian number of four bytes. Sizes from 64 to 4096 are taken as they are,
  // so 8192 bytes need 128 or 2 blocks at the two ends. One step outside, 0x3f or 0x1001, a reply
  // of three bytes or a failed query all fall back to 512, which gives 16 blocks, and the run goes
  // on.
  const Case cases[] = {
      {"00001000", 2},  {"00001001", 16}, {"00000040", 128},
      {"0000003f", 16}, {"000010", 16},   {nullptr, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "query fails");
    auto config = board(R"({"start_in_uboot": true, "uboot_product": "UBOOT2.00"})");
    if (c.reply) config.write_size_reply = *sim::parse_hex(c.reply);
    SimRig rig(config);
    if (!c.reply) rig.board->inject({CMD_QUERY_CHUNK_SIZE, SimCommandFault::Kind::CswStatus});
    auto run = flash(rig, image_of(8192));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(count(opcodes(*rig.board), CMD_WRITE_FLASH), c.blocks_for_8192);
  }
}

TEST(FlashViaUboot, AFlashBlockGetsThreeAttempts) {
  {
    SCOPED_TRACE("twice refused, then accepted");
    SimRig rig(
        board(R"({"start_in_uboot": true, "uboot_product": "UBOOT2.00", "write_size": 512})"));
    // Block 1, the second one, is refused twice. Together with the write of block 0 that makes 1 +
    // 3 = 4 write commands.
    rig.board->fail_flash_write(1, 2);
    auto run = flash(rig, image_of(1000));
    ASSERT_TRUE(run.result) << run.result.error();
    auto expected = kEventsWithLoader;
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(run.events, expected);
    EXPECT_EQ(count(opcodes(*rig.board), CMD_WRITE_FLASH), 4u);
    // A refused attempt costs a pause of 20 ms before the next one; the two blocks that went
    // through add 0.5 ms each. The percentages do not show the repeats.
    EXPECT_EQ(rig.clock->elapsed(), 20ms + 20ms + 1ms);
    EXPECT_EQ(*rig.board->flash_sha256(0, 1000), sim::sha256_hex(image_of(1000)));
  }
  {
    SCOPED_TRACE("three times refused");
    SimRig rig(
        board(R"({"start_in_uboot": true, "uboot_product": "UBOOT2.00", "write_size": 512})"));
    rig.board->fail_flash_write(1, 3);
    auto run = flash(rig, image_of(1000));
    ASSERT_FALSE(run.result);
    // The address in the message is that of the refused block: 0x200 is 512, the start of block 1.
    // The third refusal ends the run, and without a reset the board does not boot a half-written
    // image.
    EXPECT_EQ(run.result.error(), "flash write @ 0x200: command 0xfb04 failed, CSW status 1");
    EXPECT_EQ(run.events.back(), R"({"percent":51})");  // no "Resetting…", no done
    EXPECT_EQ(count(opcodes(*rig.board), CMD_RESET), 0u);
    expect_released(rig);
  }
}

TEST(FlashViaUboot, WaitingForTheBoard) {
  {
    SCOPED_TRACE("attached 5 s after the trigger");
    SimRig rig(board(R"({"reenumerate_delay_ms": 5000})"));
    auto run = flash(rig, image_of(100));
    ASSERT_TRUE(run.result) << run.result.error();
    // Attempts at 0.5 s, 1.1 s, …, 5.3 s after the trigger; the last one finds the board.
    EXPECT_EQ(rig.clock->elapsed(), 5300ms + 600ms + 50ms + 500us);
  }
  {
    SCOPED_TRACE("never comes");
    SimRig rig;
    rig.board->stay_away_after_reboot(true);
    auto run = flash(rig, image_of(100));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), std::string("timed out waiting for UBOOT device: ") +
                                      contract::text::no_uboot_device);
    EXPECT_EQ(run.events, (std::vector<std::string>{R"({"stage":"Entering UBOOT…"})"}));
    // The start time is taken 500 ms after the trigger; the attempt at 20.4 s is the first
    // that fails more than 20 s after it.
    EXPECT_EQ(rig.clock->elapsed(), 500ms + 20'400ms);
  }
  // A board that cannot be opened: in UBOOT already, or running and so never rebooted. Only a
  // refusal for lack of permission is worth a word about the reboot request.
  const std::string timed_out = "timed out waiting for UBOOT device: ";
  const std::string access = "usb open: Access denied (insufficient permissions)";
  struct Refusal {
    const char* name;
    bool in_uboot;
    const char* open_error;
    std::string expected;
  };
  // A board already in UBOOT is found but cannot be opened, so the wait ends with that open error.
  // A running board that could not be asked stays running, so the wait finds no UBOOT device, and
  // the refused reboot request is added as the likely cause. Busy gets no such addition.
  const Refusal refusals[] = {
      {"in UBOOT, refused", true, "Access", timed_out + access},
      {"running, refused", false, "Access",
       timed_out + contract::text::no_uboot_device +
           "; the reboot request could not open the running board: " + access},
      {"running, busy", false, "Busy", timed_out + contract::text::no_uboot_device},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    SimRig rig(refusal.in_uboot ? uboot_board() : sim::SimUbootBoardConfig{});
    rig.board->set_failures(*sim::parse_usb_failures({{"open_error", refusal.open_error}}));
    EXPECT_EQ(flash(rig, image_of(100)).result.error(), refusal.expected);
  }
  {
    SCOPED_TRACE("no device list for the trigger");
    SimRig rig;
    rig.bus->set_list_failure(UsbError(UsbError::Kind::Io));
    auto run = flash(rig, image_of(100));
    EXPECT_EQ(run.result.error(), "usb enumerate: Input/Output Error");
    // The trigger's own listing failed, which ends the run at once: no settle, no waiting for a
    // board. A board that refuses to open, by contrast, lets the wait run its full time.
    EXPECT_EQ(rig.clock->elapsed(), 0ms);
  }
}

TEST(FlashViaUboot, FailuresEndTheRunWithTheirTextAndReleaseTheDevice) {
  using Kind = SimCommandFault::Kind;
  struct Case {
    const char* what;
    SimCommandFault fault;
    std::string error;
    std::size_t events;  // how many events were sent before the failure
  };
  // Two events mean the run got as far as "Preparing loader…", four that it had announced
  // "Erasing…". "Starting loader…" is sent after the start command has gone out, so a board that
  // vanishes at that command leaves the count at two, while a lost start is noticed two events
  // later.
  const Case cases[] = {
      {"loader block refused",
       {CMD_WRITE_RAM, Kind::CswStatus},
       "command 0xfb06 failed, CSW status 1",
       2},
      // No status is read for the start: the board that did not start its loader is noticed
      // when it refuses to erase.
      {"loader start lost", {CMD_RUN_RAM, Kind::Stall}, "command 0xfb01 failed, CSW status 1", 4},
      {"board gone at the loader start",
       {CMD_RUN_RAM, Kind::Vanish},
       "CBW write: No such device (it may have been disconnected)",
       2},
      {"erase refused",
       {CMD_ERASE_SECTOR, Kind::CswStatus},
       "command 0xfb01 failed, CSW status 1",
       4},
      {"erase silent", {CMD_ERASE_SECTOR, Kind::Timeout}, "data IN: Operation timed out", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimRig rig(uboot_board());
    rig.board->inject(c.fault);
    auto run = flash(rig, image_of(1000));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(run.events.size(), c.events);
    expect_released(rig);
  }
}

// By the time of the reset the image is written, so an error from it does not undo the result. A
// board that drops off the bus during the reset must still end in the done event.
TEST(FlashViaUboot, AFailingResetStillEndsInSuccess) {
  SimRig rig(board(R"({"start_in_uboot": true, "uboot_product": "UBOOT2.00"})"));
  rig.board->inject({CMD_RESET, SimCommandFault::Kind::Vanish});
  auto run = flash(rig, image_of(1000));
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.events.back(), R"({"done":true})");
  expect_released(rig);
}

TEST(FlashViaUboot, RefusedBeforeAnyUsbActivity) {
  SimRig rig;
  // The empty image is refused first, before the "Entering UBOOT…" event and before the reboot
  // request; otherwise a running board would be taken out of service for nothing.
  auto run = flash(rig, {});
  EXPECT_EQ(run.result.error(), "empty firmware image");
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(rig.board->control_requests().empty());
  EXPECT_EQ(rig.board->state(), sim::SimBoardState::Runtime);
}

TEST(FlashViaUboot, NoLoaderInTheBuildMeansNothingReachesTheBoardsRam) {
  const std::vector<std::uint8_t> wrong_size(1000, 0x00);
  // No loader and one of the wrong size are treated alike. The check comes after "Preparing
  // loader…", which gives the two events, and before the first command, which leaves the command
  // log empty. The message names the build setting that supplies the loader.
  for (auto loader : {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(wrong_size)}) {
    SimRig rig(uboot_board());
    auto run = flash(rig, image_of(1000), loader);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), contract::text::no_loader);
    EXPECT_NE(run.result.error().find("VELTRA_LOADER_IMAGE"), std::string::npos);
    EXPECT_EQ(run.events.size(), 2u);
    EXPECT_TRUE(rig.board->command_log().empty());
    expect_released(rig);
  }
}

TEST(FlashViaUboot, TheBoardRejectsALoaderThatIsNotItsOwn) {
  SimRig rig(uboot_board());
  // The right size, so the size check lets it through, but other content. The board does not start
  // it, and since the start command reads no status, the run learns of it at the first erase. The
  // cause stands in the board's own fault records.
  auto other = image_of(LOADER_IMAGE_SIZE);
  auto run = flash(rig, image_of(1000), other);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "command 0xfb01 failed, CSW status 1");
  auto found = rig.board->fault_records();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().kind, "loader_mismatch");
}

TEST(FlashViaUboot, SecondRunOverAnImageErasesFirst) {
  SimRig rig(board(R"({"start_in_uboot": true, "uboot_product": "UBOOT2.00"})"));
  ASSERT_TRUE(flash(rig, image_of(10'000, 1)).result);
  // The first run ended with a reset and left the board booting; this puts it back into UBOOT for
  // the second. The two images differ in their seed, so bytes left from the first could not pass
  // for the second.
  rig.board->set_state(sim::SimBoardState::Uboot);
  ASSERT_TRUE(flash(rig, image_of(9'000, 2)).result);
  EXPECT_EQ(*rig.board->flash_sha256(0, 9'000), sim::sha256_hex(image_of(9'000, 2)));
  EXPECT_EQ(rig.board->unerased_writes(), 0u);
}

// Two boards on one bus: rig.board in socket 1-1 and `second` in 1-2, both running unless told
// otherwise.
struct TwoBoards {
  // Both boards run on the clock of the rig, so one advance moves them together. The board of the
  // rig is on the bus first and `second` is attached after it, which decides which one counts as
  // the first when no target is named.
  explicit TwoBoards(SimUbootBoardConfig first = {}, SimUbootBoardConfig other = {})
      : rig(std::move(first)),
        second(std::make_shared<sim::SimUbootBoard>(std::move(other), rig.clock)) {
    rig.board->set_location("1-1");
    second->set_location("1-2");
    rig.bus->attach(second);
  }

  std::shared_ptr<sim::SimUbootBoard> at(const std::string& location) const {
    return location == "1-1" ? rig.board : second;
  }

  // Must be declared before `second`: members are initialised in this order, and the constructor
  // needs rig.clock to build the second board.
  SimRig rig;
  std::shared_ptr<sim::SimUbootBoard> second;
};

// The rig's clock, with something done at the first sleep of the run (the settle after the
// reboot request, when the wait for the board begins).
class FirstSleepClock final : public Clock {
 public:
  FirstSleepClock(SteppingClock& base, std::function<void()> at_first_sleep)
      : base_(base), at_first_sleep_(std::move(at_first_sleep)) {}
  TimePoint now() const override { return base_.now(); }
  void sleep_for(Duration duration) override {
    // Time moves first and the work is done after it, so the work finds the bus as it is at the
    // end of the settle. The advance goes to the shared base clock, which the simulated boards
    // read too.
    base_.advance(duration);
    // The exchange empties the member before the call, so the work is done once, even if it were
    // to sleep on this clock itself.
    if (auto work = std::exchange(at_first_sleep_, nullptr)) work();
  }
  bool wait_for(Duration timeout, const RealWait& wait) override {
    return base_.wait_for(timeout, wait);
  }

 private:
  // A reference, not a copy, so the rig that owns the clock must outlive this object.
  SteppingClock& base_;
  std::function<void()> at_first_sleep_;
};

// Like flash() above, but with a target and with the clock passed separately, so that a test can
// put a FirstSleepClock between the procedure and the rig. The events are recorded and dropped.
Status flash_to(TwoBoards& boards, std::span<const std::uint8_t> image, const UsbTarget& target,
                Clock& clock) {
  auto sink = std::make_shared<RecordingSink>();
  return flash_via_uboot(image, flash_progress_to(AppHandle(sink)),
                         {*boards.rig.bus, clock, sim::simulated_loader_image()}, target);
}

// For a board that must not be programmed: no command reached it, nothing on it is held open, and
// its first 64 KiB, more than the images used here, still have the hash taken before the run.
// Reboot requests are left out on purpose, since without a target a board may be asked to reboot
// and still not be programmed.
void expect_untouched(const sim::SimUbootBoard& board, const std::string& flash_before) {
  EXPECT_TRUE(board.command_log().empty());
  EXPECT_EQ(board.open_handles(), 0u);
  EXPECT_EQ(board.claimed_interfaces(), 0u);
  EXPECT_EQ(*board.flash_sha256(0, 1u << 16), flash_before);
}

TEST(FlashViaUboot, OnlyTheTargetIsRebootedAndProgrammed) {
  struct Case {
    const char* what;
    bool first_in_uboot;
    std::optional<std::string> target;
    std::vector<bool> rebooted;  // 1-1, 1-2
    std::string programmed;
  };
  // A target limits both steps, the reboot request and the choice of the device to program.
  // Without one, all running boards are asked, unless one is in UBOOT already: then none is asked
  // and that one is used. With a target, a UBOOT board elsewhere does not count, and the target is
  // still rebooted.
  const Case cases[] = {
      {"no target: every running board asked, the first one programmed",
       false,
       std::nullopt,
       {true, true},
       "1-1"},
      {"the second board", false, "1-2", {false, true}, "1-2"},
      {"the first board", false, "1-1", {true, false}, "1-1"},
      {"past a board in UBOOT at another location", true, "1-2", {false, true}, "1-2"},
      {"no target: a board already in UBOOT is taken as it is",
       true,
       std::nullopt,
       {false, false},
       "1-1"},
  };
  const auto image = image_of(5000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = board(R"({"write_size": 512})");
    first.start_in_uboot = c.first_in_uboot;
    TwoBoards boards(first, board(R"({"write_size": 512})"));
    const auto other = boards.at(c.programmed == "1-1" ? "1-2" : "1-1");
    // The hash must be taken before the run, since the check at the end compares against it.
    const auto other_before = *other->flash_sha256(0, 1u << 16);

    ASSERT_TRUE(flash_to(boards, image, UsbTarget{c.target}, *boards.rig.clock));
    EXPECT_EQ(boards.rig.board->control_requests().size(), c.rebooted[0] ? 1u : 0u);
    EXPECT_EQ(boards.second->control_requests().size(), c.rebooted[1] ? 1u : 0u);
    const auto programmed = boards.at(c.programmed);
    EXPECT_EQ(*programmed->flash_sha256(0, image.size()), sim::sha256_hex(image));
    EXPECT_EQ(programmed->open_handles(), 0u);
    EXPECT_EQ(programmed->claimed_interfaces(), 0u);
    expect_untouched(*other, other_before);
  }
}

TEST(FlashViaUboot, TheWaitTakesNoUbootDeviceAtAnotherLocation) {
  // While the wait for 1-2 runs, the board at 1-1 turns up in UBOOT.
  struct Case {
    const char* what;
    bool target_arrives;
  };
  for (const auto& c :
       {Case{"the target comes after 5 s", true}, Case{"the target never comes", false}}) {
    SCOPED_TRACE(c.what);
    TwoBoards boards({}, board(R"({"reenumerate_delay_ms": 5000, "write_size": 512})"));
    boards.second->stay_away_after_reboot(!c.target_arrives);
    const auto first_before = *boards.rig.board->flash_sha256(0, 1u << 16);
    // The board at 1-1 enters UBOOT during the settle, after the reboot request and before the
    // first attempt to open a device. From then on each attempt sees a UBOOT device at the wrong
    // location and has to pass it by, for about 5 s or until the wait runs out.
    FirstSleepClock clock(*boards.rig.clock,
                          [&] { boards.rig.board->set_state(sim::SimBoardState::Uboot); });
    const auto image = image_of(3000, 9);

    auto result = flash_to(boards, image, UsbTarget{"1-2"}, clock);
    // Shows that the wrong board really was in UBOOT and stayed so; otherwise the checks below
    // would pass without having tested anything.
    EXPECT_EQ(boards.rig.board->state(), sim::SimBoardState::Uboot);
    expect_untouched(*boards.rig.board, first_before);
    EXPECT_TRUE(boards.rig.board->control_requests().empty());
    if (c.target_arrives) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*boards.second->flash_sha256(0, image.size()), sim::sha256_hex(image));
    } else {
      ASSERT_FALSE(result);
      // A UBOOT device at another location counts as none: the text is the same as on an empty
      // bus, and the wait takes the same 20.9 s.
      EXPECT_EQ(result.error(),
                "timed out waiting for UBOOT device: No JieLi UBOOT device found (expected VID "
                "0x4C4A:0x2542 or JL-Prog dongle)");
      EXPECT_EQ(boards.rig.clock->elapsed(), 500ms + 20'400ms);
    }
  }
}

}  // namespace
}  // namespace veltra
