// `jlflash list`, `reboot`, `reset`, `console` and `telemetry` in-process against simulated
// boards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "cli_test_util.hpp"

namespace veltra {
namespace {

using testing::simulated_board;
using testing::SimulatedBoards;

TEST(ListCommand, ShowsRunningBoardsAndBoardsInUpdateMode) {
  SimulatedBoards boards(
      {simulated_board("run", "1-1"), simulated_board("upd", "1-4.2", {{"start_in_uboot", true}})});
  auto json = boards.run({"list", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  const std::vector<Json> lines = json.json_lines();
  ASSERT_EQ(lines.size(), 2u) << json.out;
  EXPECT_EQ(lines[0]["mode"], "hid");
  EXPECT_EQ(lines[0]["location"], "1-1");
  EXPECT_EQ(lines[0]["vendor_id"], 0x4c4a);
  EXPECT_EQ(lines[0]["product_id"], 0x4155);
  EXPECT_EQ(lines[0]["product_string"], "Veltra Lite");
  EXPECT_EQ(lines[0]["serial_number"], "SIM0001");
  // Compared as a whole object, so an extra member fails too: a board in update mode is listed
  // without a serial number.
  EXPECT_EQ(lines[1], (Json{{"mode", "uboot"},
                            {"location", "1-4.2"},
                            {"vendor_id", 0x4c4a},
                            {"product_id", 0x2542},
                            {"product_string", "UBOOT1.00"}}));

  auto table = boards.run({"list"});
  EXPECT_EQ(table.code, 0);
  std::istringstream rows(table.out);
  std::vector<std::string> lines_seen;
  for (std::string row; std::getline(rows, row);)
    lines_seen.push_back(row);
  // The header and one row per board. The table shows the ids as four hex digits each, so 0x4c4a
  // and 0x4155 become 4c4a:4155.
  ASSERT_EQ(lines_seen.size(), 3u) << table.out;
  EXPECT_TRUE(lines_seen[0].starts_with("MODE"));
  EXPECT_TRUE(lines_seen[1].starts_with("hid    1-1        4c4a:4155  Veltra Lite"))
      << lines_seen[1];
  EXPECT_TRUE(lines_seen[2].starts_with("uboot  1-4.2      4c4a:2542  UBOOT1.00")) << lines_seen[2];
}

// --versions connects to each running board briefly and asks it; boards in update mode have none.
TEST(ListCommand, VersionsAreAskedOfEachRunningBoard) {
  auto second = simulated_board("b2", "1-2");
  // The first board keeps the simulator's 1.4.2. Different versions are what reveals an answer
  // credited to the wrong board.
  second.firmware.version = "2.0.0";
  SimulatedBoards boards({simulated_board("b1", "1-1"), second,
                          simulated_board("u1", "1-3", {{"start_in_uboot", true}})});
  auto json = boards.run({"list", "--versions", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  const std::vector<Json> lines = json.json_lines();
  ASSERT_EQ(lines.size(), 3u) << json.out;
  EXPECT_EQ(lines[0]["version"], "1.4.2");
  EXPECT_EQ(lines[1]["version"], "2.0.0");
  EXPECT_EQ(lines[2]["mode"], "uboot");
  // The member is there with a null value, not left out: `lines` is const, and operator[] on a
  // const object requires the key to exist. The table shows "-" in the same place.
  EXPECT_EQ(lines[2]["version"], nullptr);

  auto table = boards.run({"list", "--versions"});
  EXPECT_EQ(table.code, 0) << table.err;
  std::istringstream rows(table.out);
  std::vector<std::string> seen;
  for (std::string row; std::getline(rows, row);)
    seen.push_back(row);
  ASSERT_EQ(seen.size(), 4u) << table.out;
  // Checked from the end of the row, because the version is the last column, after the serial
  // number.
  EXPECT_TRUE(seen[0].ends_with("SERIAL       VERSION")) << seen[0];
  EXPECT_TRUE(seen[2].starts_with("hid    1-2")) << seen[2];
  EXPECT_TRUE(seen[2].ends_with("SIM0001      2.0.0")) << seen[2];
  EXPECT_TRUE(seen[3].ends_with("-")) << seen[3];

  // Without --versions no board is asked, and no version is shown.
  auto plain = boards.run({"list", "--json"});
  EXPECT_FALSE(plain.json_lines()[0].contains("version"));
}

TEST(RebootAndReset, TouchOnlyTheNamedBoard) {
  SimulatedBoards boards({simulated_board("b1", "1-1"), simulated_board("b2", "1-2")});
  // Two boards are running and none is named, so the command must refuse with status 3 and leave
  // both as they were.
  auto refused = boards.run({"reboot"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(boards.face("b1")->state(), sim::SimBoardState::Runtime);
  EXPECT_EQ(boards.face("b2")->state(), sim::SimBoardState::Runtime);

  auto rebooted = boards.run({"reboot", "--device", "1-2", "--json"});
  EXPECT_EQ(rebooted.code, 0) << rebooted.err;
  EXPECT_EQ(rebooted.json_lines(),
            (std::vector<Json>{{{"result", "rebooted"}, {"device", "1-2"}}}));
  EXPECT_EQ(boards.face("b1")->state(), sim::SimBoardState::Runtime);
  // Only leaving Runtime is required; which state the board has reached by the time the command
  // returns is left open.
  EXPECT_NE(boards.face("b2")->state(), sim::SimBoardState::Runtime);

  // The running board is not in update mode: reset finds nothing there.
  auto not_there = boards.run({"reset", "--device", "1-1"});
  EXPECT_EQ(not_there.code, 3);
  EXPECT_EQ(not_there.err, "jlflash: the board at USB location 1-1 is not in update mode\n");
}

// Without --device, reboot and reset go to the one board that qualifies, and name the
// candidates when several do.
TEST(RebootAndReset, SeveralCandidatesAreNamed) {
  // Two boards in each mode make both commands ambiguous. Each message must list only the boards
  // its command could act on: reboot names 1-1 and 1-2, never 1-3 or 1-4.
  SimulatedBoards boards({simulated_board("r1", "1-1"), simulated_board("r2", "1-2"),
                          simulated_board("u1", "1-3", {{"start_in_uboot", true}}),
                          simulated_board("u2", "1-4", {{"start_in_uboot", true}})});
  auto reboot = boards.run({"reboot"});
  EXPECT_EQ(reboot.code, 3);
  EXPECT_EQ(reboot.err,
            "jlflash: more than one board is running (USB locations 1-1, 1-2): choose one with "
            "--device\n");
  auto reset = boards.run({"reset"});
  EXPECT_EQ(reset.code, 3);
  EXPECT_EQ(reset.err,
            "jlflash: more than one board is in update mode (USB locations 1-3, 1-4): choose one "
            "with --device\n");
  // A refusal must come before anything is sent, so all four boards are still in the state they
  // started in.
  for (const char* id : {"r1", "r2"})
    EXPECT_EQ(boards.face(id)->state(), sim::SimBoardState::Runtime) << id;
  for (const char* id : {"u1", "u2"})
    EXPECT_EQ(boards.face(id)->state(), sim::SimBoardState::Uboot) << id;
}

TEST(RebootAndReset, ResetBringsABoardInUpdateModeBack) {
  SimulatedBoards boards({simulated_board("b1", "1-1", {{"start_in_uboot", true}})});
  // The refused reboot must leave the board in update mode, or the reset below would find no
  // candidate.
  EXPECT_EQ(boards.run({"reboot", "--device", "1-1"}).code, 3);  // already in update mode
  // Without --device: the only board in update mode.
  auto reset = boards.run({"reset", "--json"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.json_lines(), (std::vector<Json>{{{"result", "reset"}, {"device", "1-1"}}}));
  EXPECT_NE(boards.face("b1")->state(), sim::SimBoardState::Uboot);
}

// Twins told apart: each device's object carries its location, serial number and verdict.
TEST(DiagnoseCommand, JsonIsOneObjectPerDevice) {
  // Simulated boards share the serial number SIM0001 unless changed, and it is stored with each
  // interface, so every record of the second board has to be rewritten.
  auto second = simulated_board("b2", "1-2", {{"start_in_uboot", true}});
  for (auto& interface : second.interfaces)
    interface.record.serial_number = "SIM0002";
  SimulatedBoards boards({simulated_board("b1", "1-1"), second});
  auto run = boards.run({"diagnose", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::vector<Json> lines = run.json_lines();
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0]["location"], "1-1");
  EXPECT_EQ(lines[0]["serial_number"], "SIM0001");
  EXPECT_EQ(lines[0]["mode"], "running");
  EXPECT_EQ(lines[0]["verdict"], "running board, reachable");
  EXPECT_EQ(lines[1]["location"], "1-2");
  EXPECT_EQ(lines[1]["mode"], "update-mode");
  EXPECT_EQ(lines[1]["interfaces"][0]["class"], 8);
  // The wording for a board in update mode is not fixed here, only that there is a text.
  EXPECT_TRUE(lines[1]["verdict"].is_string());

  auto text = boards.run({"diagnose"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("USB 1-1, serial number SIM0001\n"), std::string::npos) << text.out;
}

TEST(ConsoleCommand, AnswersEveryCommandInTurn) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  // -c and --command are mixed on purpose: both feed one list, and the answers must come in the
  // order given. Comparing the whole vector also rules out extra lines.
  auto run = boards.run(
      {"console", "-c", "version", "--command", "echo hello there", "-c", "vol 40", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.json_lines(),
            (std::vector<Json>{{{"command", "version"}, {"answer", "version 1.4.2"}},
                               {{"command", "echo hello there"}, {"answer", "hello there"}},
                               {{"command", "vol 40"}, {"answer", "vol 40"}}}));
}

TEST(ConsoleCommand, TalksToTheNamedBoardOnly) {
  auto second = simulated_board("b2", "1-2");
  second.firmware.version = "2.0.0";
  SimulatedBoards boards({simulated_board("b1", "1-1"), second});
  // With two running boards the console will not pick one itself, as with reboot.
  EXPECT_EQ(boards.run({"console", "-c", "version"}).code, 3);
  auto run = boards.run({"console", "--device", "1-2", "-c", "version"});
  EXPECT_EQ(run.code, 0) << run.err;
  // Only the second board has version 2.0.0, so the answer itself proves which board was asked.
  EXPECT_EQ(run.out, "version 2.0.0\n");
}

TEST(ConsoleCommand, LinesFromStandardInputAreSent) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  // The blank line in the middle is skipped: three lines go in and two answers come out. The end
  // of the input ends the command.
  auto run = boards.run({"console"}, std::nullopt, "echo one\n\necho two\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "one\ntwo\n");
}

TEST(TelemetryCommand, CsvHasAHeaderAndOneRowPerSample) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  auto run = boards.run({"telemetry", "--csv", "--duration", "1.3"});
  EXPECT_EQ(run.code, 0) << run.err;
  std::istringstream rows(run.out);
  std::vector<std::string> lines;
  for (std::string row; std::getline(rows, row);)
    lines.push_back(row);
  // A lower bound and not an exact count, since the number of samples in 1.3 seconds depends on
  // timing; two samples and the header make three.
  ASSERT_GE(lines.size(), 3u) << run.out;  // the header and a sample every half second
  EXPECT_EQ(lines[0],
            "time,cpu_clk_mhz,cpu_usage_percent,curr_task,volume,total_ram_kb,free_ram_kb,"
            "used_ram_kb,min_free_ram_kb,uptime_sec,top_task");
  // The time of each sample (UTC, milliseconds), then its members as plain decimals.
  const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,240,6,3,16,128,48,80,40,\d+,dsp)");
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
}

// What the process writes to its standard error (file descriptor 2, where the libraries'
// diagnostic lines go) while the object lives.
class CapturedErrorOutput {
 public:
  CapturedErrorOutput() {
    // Text still buffered from before must reach the real standard error, not the capture file.
    std::fflush(stderr);
    // This duplicate is the only way back to the original target once dup2 has replaced descriptor
    // 2.
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedErrorOutput() {
    // Puts descriptor 2 back even when text() was never called, for instance after a failed
    // ASSERT. After text() it does nothing.
    restore();
    std::fclose(file_);
  }
  // Ends the capture: whatever is written afterwards goes to the real standard error again.
  // Calling it again returns the same text.
  std::string text() {
    restore();
    std::string text;
    // Descriptor 2 shared its file position with file_, so the position stands behind the last
    // byte written and reading has to start over.
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;)
      text += static_cast<char>(c);
    return text;
  }

 private:
  void restore() {
    // A negative saved_ marks the capture as already ended, so text() and the destructor may both
    // call this.
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still points at the file, so that buffered text ends up in the
    // capture.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// A board that goes away mid-stream: the HID link's read warnings are diagnostic lines, shown
// only with --verbose; the error that ends the command is shown either way.
TEST(TelemetryCommand, DiagnosticLinesOnlyWithVerbose) {
  for (const bool verbose : {false, true}) {
    SimulatedBoards boards({simulated_board("b1", "1-1")});
    // Five seconds is far beyond the 700 ms after which the board vanishes, so the command is
    // still streaming then and cannot end normally first.
    std::vector<std::string> args{"telemetry", "--duration", "5"};
    if (verbose) args.push_back("--verbose");
    CapturedErrorOutput captured;
    // boards.run blocks this thread until the command ends, so the board has to be removed from
    // another one. The thread uses `boards` by reference; declared later, it is joined before
    // `boards` is destroyed on every way out.
    std::jthread unplug([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      boards.face("b1")->set_state(sim::SimBoardState::Gone);
    });
    auto run = boards.run(args);
    unplug.join();
    const std::string diagnostics = captured.text();
    EXPECT_EQ(run.code, 6) << run.err;
    // The command's own error text arrives in run.err, not on descriptor 2. That is why the
    // capture can be required to be empty without --verbose although an error was reported.
    EXPECT_EQ(run.err, "jlflash: the board went away\n");
    if (verbose) {
      // Only the start of the tag is looked for, so the exact warnings may change.
      EXPECT_NE(diagnostics.find("[HID_"), std::string::npos) << diagnostics;
    } else {
      EXPECT_EQ(diagnostics, "");
    }
  }
}

TEST(TelemetryCommand, JsonLinesAreTheSamplesPayload) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  // Neither --csv nor --json is given: JSON lines are the default output of telemetry.
  auto run = boards.run({"telemetry", "--duration", "0.8"});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::vector<Json> lines = run.json_lines();
  // Has to stop the test when it fails, since lines[0] is read next.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["cpu_clk_mhz"], 240);
  EXPECT_EQ(lines[0]["top_task"], "dsp");
}

}  // namespace
}  // namespace veltra
