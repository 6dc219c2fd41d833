// The simulated board's HID face as the actor sees it through the HidApi interface.
#include "sim/board.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "hid/report_codec.hpp"
#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"

namespace veltra::sim {
namespace {

using namespace std::chrono_literals;

// Fixes the figures the tests compare exactly: without keepalive reports an idle read returns 0
// and `drain` comes to an end, and without drift the telemetry bytes stay the same from poll to
// poll. The uptime of 9 reappears as byte 24 of the expected telemetry report.
BoardConfig quiet_board() {
  BoardConfig config = default_board();
  config.firmware.keepalive = 0ms;
  config.telemetry.drift = false;
  config.telemetry.uptime_sec = 9;
  return config;
}

// Each test gets a fresh world with one board attached. The shared pointers at the end are
// initialised in declaration order, and each of the first three is built from the one before it,
// so their order must stay.
class SimBoardTest : public ::testing::Test {
 protected:
  void SetUp() override { board_ = *world_->attach(quiet_board()); }

  // A failed open is recorded as a test failure and yields a null pointer, which the tests
  // dereference without a further check.
  std::unique_ptr<HidDevice> open(const std::string& path = "/dev/hidraw-sim0") {
    auto device = api_->open_path(path);
    EXPECT_TRUE(device) << device.error();
    return device ? std::move(*device) : nullptr;
  }

  // Writes `text` in output frames and returns the text of the input reports the firmware queued.
  std::string talk(HidDevice& device, std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (std::size_t i = 0; i < frame_count(bytes.size()); ++i) {
      EXPECT_TRUE(device.write(output_frame(bytes, i)));
    }
    // Draining does not wait, so this relies on the firmware having queued its answer by the time
    // `write` returns.
    return drain(device);
  }
  // Joins the text of successive reports until a read fails or gives 0 bytes, so an answer split
  // over several reports comes back whole. Reports that hold no text are skipped.
  std::string drain(HidDevice& device) {
    std::string answer;
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
      auto got = device.read_timeout(buffer, 0);
      if (!got || *got == 0) return answer;
      if (auto text = input_report_text(std::span(buffer).first(*got))) answer += *text;
    }
  }

  std::shared_ptr<SystemClock> clock_ = std::make_shared<SystemClock>();
  std::shared_ptr<World> world_ = std::make_shared<World>(clock_);
  std::shared_ptr<HidApi> api_ = make_sim_hid_api(world_);
  std::shared_ptr<Board> board_;
};

// The rows share one handle and run in order, because the firmware keeps state between them: `vol`
// alone reads back the 42 set just before, and an unfinished line waits for its end in a later
// row.
TEST_F(SimBoardTest, FirmwareAnswersTextCommands) {
  auto device = open();
  const std::pair<std::string, std::string> cases[] = {
      {"version\r\n", "version 1.4.2\r\n"},
      {"echo hello there\r\n", "hello there\r\n"},
      {"vol 42\r\n", "vol 42\r\n"},
      {"vol\r\n", "vol 42\r\n"},
      {"vol 101\r\n", "ERR bad volume\r\n"},
      {"status\r\n", "ok uptime=0s load=6%\r\n"},
      {"frobnicate now\r\n", "ERR unknown command: frobnicate\r\n"},
      {"\r\n", ""},
      {"echo a\r\necho b\r\n", "a\r\nb\r\n"},
      {"echo no line end yet", ""},
      {"\r\n", "no line end yet\r\n"},  // completes the line above
      {std::string(300, 'x') + "\r\n", "ERR line too long\r\n"},
      {"echo " + std::string(100, 'y') + "\r\n", std::string(100, 'y') + "\r\n"},  // two reports
  };
  for (const auto& [sent, answer] : cases)
    EXPECT_EQ(talk(*device, sent), answer) << sent;
  EXPECT_NE(talk(*device, "help\r\n").find("version"), std::string::npos);
  // The refused `vol 101` left the volume at 42, and the text command and the telemetry share that
  // one value.
  EXPECT_EQ(board_->telemetry().volume, 42);
}

// The 8 bytes of `echo 1` with its line end are recorded as a full 64-byte frame, while the raw
// two-byte write is kept at its own length. Passing true also empties the record, which is why the
// second look finds nothing.
TEST_F(SimBoardTest, RecordsEveryOutputReport) {
  auto device = open();
  talk(*device, "echo 1\r\n");
  ASSERT_TRUE(device->write(std::vector<std::uint8_t>{0x05, 'z'}));  // not a text frame
  const auto written = board_->output_reports(true);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].bytes.size(), 64u);
  EXPECT_EQ(written[1].bytes, (std::vector<std::uint8_t>{0x05, 'z'}));
  EXPECT_TRUE(board_->output_reports(false).empty());
}

// Of the 100 bytes the reader gets 64 and the other 36 are dropped. They do not turn up in the
// next read, which finds an empty queue.
TEST_F(SimBoardTest, RawInputReportsAreCutToTheReadersBuffer) {
  auto device = open();
  board_->push_input_report(std::vector<std::uint8_t>(100, 0x41));
  std::array<std::uint8_t, 64> buffer{};
  EXPECT_EQ(device->read_timeout(buffer, 0), Result<std::size_t>(64));
  EXPECT_EQ(device->read_timeout(buffer, 0), Result<std::size_t>(0));
}

TEST_F(SimBoardTest, TelemetryReportCarriesTheFigures) {
  auto device = open();
  // Only the first byte is set, the rest are zero. By hidapi's convention it names the report
  // wanted, and the answer then overwrites it with 0x4A.
  std::array<std::uint8_t, 32> buffer{0x5A};
  ASSERT_EQ(device->get_feature_report(buffer), Result<std::size_t>(32));
  // Numbers are little-endian: 00 1C 4E 0E is 0x0E4E1C00, or 240,000,000, and 00 00 02 00 is
  // 0x20000, or 131072. The task name takes the last four bytes, including its closing zero.
  const std::array<std::uint8_t, 32> expected = {
      0x4A, 0x4C, 0,    0,    0x00, 0x1C, 0x4E, 0x0E,  // 240 MHz
      6,    3,    16,   0,                             // load, task, volume
      0x00, 0x00, 0x02, 0x00,                          // 131072
      0x00, 0xC0, 0x00, 0x00,                          // 49152
      0x00, 0xA0, 0x00, 0x00,                          // 40960
      9,    0,    0,    0,    'd',  's',  'p',  0};
  EXPECT_EQ(buffer, expected);

  // A raw report replaces the composed one: 40 bytes are cut to the buffer's 32, and an empty one
  // is a successful read of 0 bytes, not an error.
  board_->set_raw_feature_report(std::vector<std::uint8_t>(40, 0x4A));
  EXPECT_EQ(device->get_feature_report(buffer), Result<std::size_t>(32));
  board_->set_raw_feature_report(std::vector<std::uint8_t>{});
  EXPECT_EQ(device->get_feature_report(buffer), Result<std::size_t>(0));

  auto silent = open("/dev/hidraw-sim1");  // the consumer-control interface has no such report
  EXPECT_EQ(silent->get_feature_report(buffer).error(),
            "hidapi error: ioctl (GFEATURE): Broken pipe");
}

// Checks bounds rather than exact values, since the figures vary. A load above 20 counts as a
// spike; 400 polls must show at least one and fewer than 80, that is under a fifth.
TEST_F(SimBoardTest, DriftingFiguresStayPlausibleAndSpikeNowAndThen) {
  TelemetryConfig figures = board_->telemetry();
  figures.drift = true;
  board_->set_telemetry(figures);
  auto device = open();
  int spikes = 0;
  for (int poll = 0; poll < 400; ++poll) {
    std::array<std::uint8_t, 32> buffer{0x5A};
    ASSERT_TRUE(device->get_feature_report(buffer));
    // Offsets 16 and 20 are the second and third memory figures of the report, 49152 and 40960
    // when drift is off. The limit of 131072 is the figure before them, at offset 12.
    const std::uint32_t free_ram = buffer[16] | buffer[17] << 8 | buffer[18] << 16;
    const std::uint32_t min_free = buffer[20] | buffer[21] << 8 | buffer[22] << 16;
    EXPECT_LE(free_ram, 131072u);
    EXPECT_LE(min_free, free_ram);
    if (buffer[8] > 20) ++spikes;
    EXPECT_LE(buffer[8], 60);
  }
  EXPECT_GT(spikes, 0);
  EXPECT_LT(spikes, 80);
}

// Each fault has a message and the number of calls it fails. Faults of one kind are used up in the
// order injected, so the first covers two reads, the second one more, and the fourth read works
// again. A fault without a message gives hidapi's placeholder text.
TEST_F(SimBoardTest, FaultsFailTheNextCallsWithTheirMessage) {
  auto device = open();
  std::array<std::uint8_t, 64> buffer{};
  board_->inject(FaultKind::Read, {"Input/output error", 2});
  board_->inject(FaultKind::Read, {std::nullopt, 1});
  EXPECT_EQ(device->read_timeout(buffer, 0).error(), "hidapi error: Input/output error");
  EXPECT_EQ(device->read_timeout(buffer, 0).error(), "hidapi error: Input/output error");
  EXPECT_EQ(device->read_timeout(buffer, 0).error(), "hidapi error: (could not get error message)");
  EXPECT_EQ(device->read_timeout(buffer, 0), Result<std::size_t>(0));

  board_->inject(FaultKind::Write, {"Broken pipe", 1});
  EXPECT_EQ(device->write(buffer).error(), "hidapi error: Broken pipe");
  EXPECT_TRUE(device->write(buffer));
  board_->inject(FaultKind::Open, {"Device or resource busy", 1});
  EXPECT_EQ(api_->open_path("/dev/hidraw-sim0").error(), "hidapi error: Device or resource busy");
  EXPECT_TRUE(api_->open_path("/dev/hidraw-sim0"));
  // Enumeration covers the whole world, so its fault is injected there and not on a board. The
  // next call succeeds and lists the single board's two interfaces.
  world_->inject_enumerate_fault({"udev", 1});
  EXPECT_EQ(api_->enumerate().error(), "hidapi error: udev");
  EXPECT_EQ(api_->enumerate()->size(), 2u);
}

// What the board's USB face relies on: while the board runs its download mode the HID
// interfaces are gone, and handles from before never come back to life.
TEST_F(SimBoardTest, LeavingHidKillsOldHandlesUntilReopened) {
  // Member pointers let one body check both ways of leaving the bus, since handles must behave
  // alike in either case.
  struct Case {
    const char* name;
    void (Board::*leave)();
    void (Board::*back)();
  };
  const Case cases[] = {{"reboot into download mode", &Board::hid_leave, &Board::hid_return},
                        {"cable", &Board::unplug, &Board::replug}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old_handle = open();
    // Queued before the board leaves, so that the new handle's empty read below proves the queue
    // was dropped.
    board_->push_text("pending\r\n");
    ((*board_).*c.leave)();
    EXPECT_FALSE(board_->hid_present());
    EXPECT_TRUE(api_->enumerate()->empty());
    EXPECT_FALSE(api_->open_path("/dev/hidraw-sim0"));
    std::array<std::uint8_t, 64> buffer{};
    EXPECT_EQ(old_handle->read_timeout(buffer, 10).error(),
              "hidapi error: hid_read_timeout: unexpected poll error (device disconnected)");
    EXPECT_EQ(old_handle->write(buffer).error(), "hidapi error: No such device");

    ((*board_).*c.back)();
    EXPECT_TRUE(board_->hid_present());
    EXPECT_FALSE(old_handle->read_timeout(buffer, 0)) << "an old handle stays dead";
    auto new_handle = open();
    EXPECT_EQ(new_handle->read_timeout(buffer, 0), Result<std::size_t>(0))
        << "nothing kept from before";
  }
  // Being plugged in and running the HID firmware are separate conditions, and the interfaces are
  // there only when both hold. The cable is pulled and put back inside the download mode to show
  // that neither resets the other.
  board_->hid_leave();
  board_->unplug();
  board_->replug();
  EXPECT_FALSE(board_->hid_present()) << "replugging does not end the download mode";
  board_->hid_return();
  EXPECT_TRUE(board_->hid_present());
}

TEST_F(SimBoardTest, TheWorldsListenerHearsOfEveryChangeOnTheBusAndOnlyOfChanges) {
  int heard = 0;
  world_->set_change_listener([&] { ++heard; });
  BoardConfig second = quiet_board();
  second.id = "second";
  // Each pair of steps undoes itself, so the list ends with the first board plugged in and
  // running, as the steps that change nothing need it. `detach` depends on the `attach` before it.
  // One step may notify more than once, hence the check for more than zero.
  const std::pair<const char*, std::function<void()>> steps_that_change[] = {
      {"unplug", [&] { board_->unplug(); }},
      {"replug", [&] { board_->replug(); }},
      {"firmware stops", [&] { board_->hid_leave(); }},
      {"firmware runs", [&] { board_->hid_return(); }},
      {"attach", [&] { ASSERT_TRUE(world_->attach(second)); }},
      {"detach", [&] { ASSERT_TRUE(world_->detach("second")); }},
  };
  for (const auto& [name, step] : steps_that_change) {
    heard = 0;
    step();
    EXPECT_GT(heard, 0) << name;
  }
  const std::pair<const char*, std::function<void()>> steps_that_change_nothing[] = {
      {"replug a plugged board", [&] { board_->replug(); }},
      {"run a running firmware", [&] { board_->hid_return(); }},
      {"text from the board", [&] { board_->push_text("ok\r\n"); }},
  };
  for (const auto& [name, step] : steps_that_change_nothing) {
    heard = 0;
    step();
    EXPECT_EQ(heard, 0) << name;
  }
}

// The handle is opened before the version is set, so the change must show without reopening.
TEST_F(SimBoardTest, VersionFollowsTheRunningImage) {
  auto device = open();
  board_->set_firmware_version("3f2a9c1e");
  EXPECT_EQ(talk(*device, "version\r\n"), "version 3f2a9c1e\r\n");
}

TEST_F(SimBoardTest, KeepaliveReportsArriveWhenIdle) {
  // The fixture's world runs on the system clock. This one has a manual clock, so a second of
  // idleness passes without waiting, and the report is due at exactly 1000 ms: 999 gives nothing,
  // one more delivers it.
  auto manual = std::make_shared<ManualClock>();
  World world(manual);
  BoardConfig config = quiet_board();
  config.firmware.keepalive = 1000ms;
  auto board = *world.attach(config);
  auto ticket = board->open("/dev/hidraw-sim0");
  ASSERT_TRUE(ticket && *ticket);
  std::array<std::uint8_t, 64> buffer{};
  manual->advance(999ms);
  EXPECT_EQ(board->read(**ticket, buffer, 0), Result<std::size_t>(0));
  manual->advance(1ms);
  ASSERT_EQ(board->read(**ticket, buffer, 0), Result<std::size_t>(64));
  EXPECT_EQ(buffer[0], 0x01);
}

}  // namespace
}  // namespace veltra::sim
