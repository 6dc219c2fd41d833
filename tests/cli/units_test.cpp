// jlflash's pieces without boards: the command line, the progress bar line, the output queue,
// interrupts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/exit_codes.hpp"
#include "cli/flash_display.hpp"
#include "cli/interrupts.hpp"
#include "cli/run.hpp"
#include "cli/stream_writer.hpp"
#include "cli/telemetry_csv.hpp"
#include "support/temp_path.hpp"

namespace veltra::cli {
namespace {

// Files the arguments name: an image that exists, a folder, and paths that do not exist.
class ArgumentFiles : public ::testing::Test {
 protected:
  // The option checks look at the disk, so the folder and the image must exist before any command
  // line is parsed.
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    std::ofstream(image_) << "image";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // `args` with {image} and {folder} replaced.
  std::vector<std::string> with_paths(std::vector<std::string> args) const {
    // A mark may stand inside a longer text, as in `--file={image}` or an expected error message,
    // but only its first occurrence in each string is replaced.
    for (std::string& arg : args) {
      for (const auto& [mark, path] :
           {std::pair{"{image}", image_}, std::pair{"{folder}", folder_}}) {
        if (auto at = arg.find(mark); at != std::string::npos)
          arg.replace(at, std::string(mark).size(), path);
      }
    }
    return args;
  }

  const std::string folder_ = veltra::testing::unique_temp_path("jlflash-args").string();
  const std::string image_ = folder_ + "/image.bin";
};

TEST_F(ArgumentFiles, AcceptedCommandLines) {
  // Together the rows cover global options before and after the subcommand, values after a space
  // and after `=`, a repeated option under both of its names, a duration of zero, and a subcommand
  // with no options at all.
  const std::vector<std::vector<std::string>> accepted{
      {"flash", "--file", "{image}", "--device", "1-2"},
      {"--simulate", "flash", "--file={image}", "--all", "--json"},
      {"--json", "flash", "--url", "https://host.example/a.bin", "--quiet"},
      {"flash", "--url=http://127.0.0.1:8080/a.bin", "--token-file", "{image}"},
      // Digests and nonces as decryption takes them: any case, white space around.
      {"flash", "--file", "{image}", "--sha256", " " + std::string(64, 'A') + "\n", "--nonce",
       std::string(12, '0') + std::string(12, 'f')},
      {"flash", "--file", "{image}", "--log", "{folder}/results.jsonl"},
      {"console", "-c", "a", "--command", "b", "-c", "c", "--timeout", "0.25"},
      {"telemetry", "--duration", "0"},
      {"telemetry", "--duration=1.5", "--csv"},
      {"reset"},
      {"list", "--verbose"},
      {"flash", "--help"},  // help needs no image
  };
  for (const auto& args : accepted) {
    auto parsed = parse_arguments(with_paths(args));
    EXPECT_TRUE(parsed) << args[0] << " " << args[1] << ": " << parsed.error();
  }
}

TEST_F(ArgumentFiles, KeepsValuesByTheOptionsMainName) {
  const std::vector<std::string> args{"console", "-c",        "a",   "--command=b", "--device",
                                      "1-1",     "--timeout", "1.5", "--quiet"};
  auto parsed = parse_arguments(args);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->command, "console");
  // `-c` and `--command` are one option: both values land in one list under the short name, in the
  // order they were given.
  EXPECT_EQ(parsed->all("-c"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->value("--device"), "1-1");
  // 1.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(parsed->seconds("--timeout"), 1.5);
  EXPECT_TRUE(parsed->quiet);
  EXPECT_FALSE(parsed->json);
}

// Both members may hold the marks. They go through with_paths just before the run, so the table
// can be written without knowing the folder's name.
struct UsageCase {
  std::vector<std::string> args;
  std::string error;  // after "jlflash: "; {image} and {folder} stand for the test's paths
};

// Every bad argument ends the same way: exit 2 before any board is looked at, one line on
// stderr that says what is wrong and where the help is.
TEST_F(ArgumentFiles, EveryBadArgumentIsAUsageError) {
  // A valid digest from which the bad ones are made at the same length: 63 digits and a `g`, or
  // `0x` and 62 digits, are both 64 characters. Those rows can therefore fail only on the
  // characters, not on the count.
  const std::string sha(64, 'a');
  // Rows about a later option name the existing image, so that the option under test is the only
  // thing wrong. The nonce row is one digit short of the 24 that 12 bytes need.
  const std::vector<UsageCase> cases{
      {{"frobnicate"}, "unknown subcommand 'frobnicate' (see jlflash --help)"},
      {{"list", "--file", "a"}, "unknown option '--file' for 'list' (see jlflash list --help)"},
      {{"--token", "x", "flash"},
       "unknown option '--token' for 'flash' (see jlflash flash --help)"},
      {{"list", "extra"}, "unexpected argument 'extra' (see jlflash list --help)"},
      {{"list", "flash"}, "unexpected argument 'flash' (see jlflash list --help)"},
      {{"flash", "--file"}, "option '--file' needs a value (PATH) (see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--file", "{image}"},
       "option '--file' given twice (see jlflash flash --help)"},
      {{"--json", "list", "--json"}, "option '--json' given twice (see jlflash list --help)"},
      {{"flash", "--file", "{image}", "--all=yes"},
       "option '--all' takes no value (see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--sha256", "abc"},
       "option '--sha256' takes 64 hexadecimal digits (the SHA-256 of the plain image), not 'abc' "
       "(see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--sha256", sha.substr(1) + "g"},
       "option '--sha256' takes 64 hexadecimal digits (the SHA-256 of the plain image), not '" +
           sha.substr(1) + "g' (see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--sha256", "0x" + sha.substr(2)},
       "option '--sha256' takes 64 hexadecimal digits (the SHA-256 of the plain image), not '0x" +
           sha.substr(2) + "' (see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--sha256", sha, "--nonce", std::string(23, '0')},
       "option '--nonce' takes 24 hexadecimal digits (the 12-byte nonce), not '" +
           std::string(23, '0') + "' (see jlflash flash --help)"},
      {{"flash", "--url", "ftp://host.example/a.bin"},
       "option '--url' takes http:// and https:// URLs only, not 'ftp:' (see jlflash flash "
       "--help)"},
      {{"flash", "--url", "host.example/a.bin"},
       "option '--url' takes an http:// or https:// URL, not 'host.example/a.bin' (see jlflash "
       "flash --help)"},
      {{"flash", "--file", "{folder}/missing.bin"},
       "option '--file' names a file that does not exist: {folder}/missing.bin (see jlflash flash "
       "--help)"},
      {{"flash", "--file", "{folder}"},
       "option '--file' names no file: {folder} (see jlflash flash --help)"},
      {{"flash", "--url", "https://host.example/a.bin", "--token-file", "{folder}/token"},
       "option '--token-file' names a file that does not exist: {folder}/token (see jlflash flash "
       "--help)"},
      {{"flash", "--file", "{image}", "--log", "{folder}/no/results.jsonl"},
       "option '--log' names a file in a folder that does not exist: {folder}/no/results.jsonl "
       "(see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--device", "usb1"},
       "option '--device' takes a USB location such as 1-4.2 (as `jlflash list` shows it), not "
       "'usb1' (see jlflash flash --help)"},
      {{"console", "--timeout", "0"},
       "option '--timeout' takes a number of seconds above 0, not '0' (see jlflash console "
       "--help)"},
      {{"telemetry", "--duration", "-1"},
       "option '--duration' takes a number of seconds, 0 or more, not '-1' (see jlflash telemetry "
       "--help)"},
      {{"telemetry", "--duration", "soon"},
       "option '--duration' takes a number of seconds, 0 or more, not 'soon' (see jlflash "
       "telemetry --help)"},
      {{"flash"}, "option '--file' or '--url' is needed (see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--url", "https://host.example/a.bin"},
       "option '--file' cannot go with '--url' (see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--token-file", "{image}"},
       "option '--token-file' cannot go with '--file' (see jlflash flash --help)"},
      {{"flash", "--file", "{image}", "--device", "1-1", "--all"},
       "option '--device' cannot go with '--all' (see jlflash flash --help)"},
      {{"telemetry", "--csv", "--json"},
       "option '--csv' cannot go with '--json' (see jlflash telemetry --help)"},
      {{"list", "--quiet", "--verbose"},
       "option '--quiet' cannot go with '--verbose' (see jlflash list --help)"},
      {{"--simulate", "list"},
       "VELTRA_SIM_SCENARIO names a scenario file that does not exist: {folder}/none.json (see "
       "jlflash --help)"},
  };
  // Every case gets new streams and a new environment, so `err` holds the output of a single run.
  for (const UsageCase& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    Environment environment(out, err, in);
    bool boards_asked = false;
    // The way to the boards is replaced by one that notes the call and fails. A bad command line
    // that got past the checks would show up in the flag and still reach no board.
    environment.backends = [&](bool) -> Result<Backends> {
      boards_asked = true;
      return fail("no boards in this test");
    };
    // Stands in for the process environment, so the variables of the machine running the test have
    // no influence. The scenario variable names a file that SetUp does not create, which the last
    // row, with `--simulate`, depends on.
    environment.variable = [&](std::string_view name) -> std::optional<std::string> {
      if (name == kScenarioVariable) return folder_ + "/none.json";
      return std::nullopt;
    };
    const auto args = with_paths(c.args);
    EXPECT_EQ(run(args, environment), ExitCode::Usage) << c.error;
    // Compared whole, with the prefix and the final newline, so any second line on stderr fails
    // the case as well.
    EXPECT_EQ(err.str(), "jlflash: " + with_paths({c.error})[0] + "\n");
    EXPECT_TRUE(out.str().empty()) << out.str();
    EXPECT_FALSE(boards_asked) << c.error;
  }
}

// The expected texts come from the same tables that define the codes, subcommands and options. An
// entry added to a table but left out of the help fails here without a change to the test.
TEST(Help, NamesEveryExitCodeAndSubcommand) {
  const std::string help = general_help();
  for (const ExitCodeInfo& info : kExitCodes) {
    const std::string row = "  " + std::to_string(to_int(info.code));
    EXPECT_NE(help.find(row), std::string::npos) << row;
    EXPECT_NE(help.find(info.meaning), std::string::npos) << info.meaning;
  }
  const std::string page = manual_page();
  for (const SubcommandSpec& spec : subcommands()) {
    // The spaces on both sides keep a subcommand's name from being found as part of a longer word.
    EXPECT_NE(help.find("  " + std::string(spec.name) + " "), std::string::npos) << spec.name;
    EXPECT_NE(page.find(".SS " + std::string(spec.name) + "\n"), std::string::npos) << spec.name;
    for (const OptionSpec& option : spec.options) {
      EXPECT_NE(subcommand_help(spec).find(option.name), std::string::npos) << option.name;
    }
  }
  // Only the start of each note is looked for, so a line break that the help puts after the first
  // 40 characters does not matter.
  for (std::string_view note : kExitCodeNotes)
    EXPECT_NE(help.find(note.substr(0, 40)), std::string::npos) << note;
  // roff: hyphens escaped, so `--device` shows as typed.
  EXPECT_NE(page.find("\\-\\-device LOCATION"), std::string::npos);
  // roff takes a line beginning with a dot as a request and does not print it, so an option must
  // not end up right behind a dot at the start of a line.
  EXPECT_EQ(page.find("\n.--"), std::string::npos);
  // The page stands on its own: it sends the reader to no source tree.
  EXPECT_EQ(page.find("source tree"), std::string::npos);
  EXPECT_EQ(page.find("docs/"), std::string::npos);
}

TEST(ProgressBar, ShowsBytesRateAndTimeLeftWhileWriting) {
  // Half of 2 MiB is 1 MiB, written in 4 seconds: 256 KiB/s. The other 1 MiB takes 4 more seconds
  // at that rate, hence `0:04 left`, and 12 of the bar's 24 cells are filled.
  BarState state{.label = "1-4.2",
                 .stage = "Writing…",
                 .percent = 50,
                 .image_size = 2 * 1024 * 1024,
                 .writing_seconds = 4.0};
  EXPECT_EQ(bar_line(state, 200),
            "1-4.2      Writing…           [############------------] 50%   1.0 MiB/2.0 MiB  "
            "256.0 KiB/s  0:04 left");
  // Cut to the terminal, at a character boundary.
  const BarState erasing{.label = "1-1", .stage = "Erasing…"};
  // The label is padded to 11 columns and `Erasing…` takes 8, which makes exactly 19. The ellipsis
  // is three bytes in UTF-8, so a cut after 19 bytes would leave only its first byte; the width
  // has to be counted in characters.
  EXPECT_EQ(bar_line(erasing, 19), "1-1        Erasing…");
}

// A finished bar ends with where the board is, in place of rate and time left.
TEST(ProgressBar, EndsWithWhereTheBoardIs) {
  // `ok` decides only whether the outcome carries an error and is separate from the exit code,
  // since ExitCode::NotBack goes with a write that succeeded.
  auto result = [](ExitCode code, bool ok, BoardWhereabouts where) {
    BoardResult result{code, {}, {}};
    if (!ok) result.outcome.error = "command 0xfb00 failed, CSW status 1";
    result.outcome.device = "1-2";
    result.outcome.board = where;
    return result;
  };
  BoardResult back = result(ExitCode::Ok, true, BoardWhereabouts::Running);
  back.outcome.version_after = "1.5.0";
  // The same whereabouts can read differently depending on the error. Running is `back` after a
  // success but `running, not changed` after a failure, and Unknown gives no text after a success
  // but says so after a failure. The firmware is named only when its version is known.
  const std::vector<std::pair<BoardResult, std::string>> cases{
      {back, "back, firmware 1.5.0"},
      {result(ExitCode::Ok, true, BoardWhereabouts::Running), "back"},
      {result(ExitCode::Ok, true, BoardWhereabouts::Unknown), ""},
      {result(ExitCode::NotBack, true, BoardWhereabouts::UpdateMode), "in update mode at USB 1-2"},
      {result(ExitCode::Device, false, BoardWhereabouts::UpdateMode), "in update mode at USB 1-2"},
      {result(ExitCode::Device, false, BoardWhereabouts::Gone), "nothing at USB 1-2 now"},
      {result(ExitCode::Device, false, BoardWhereabouts::Running), "running, not changed"},
      {result(ExitCode::Integrity, false, BoardWhereabouts::Untouched), "not touched"},
      {result(ExitCode::Device, false, BoardWhereabouts::Unknown), "where it is cannot be told"},
  };
  for (const auto& [board, text] : cases)
    EXPECT_EQ(whereabouts_text(board), text);

  // Size and writing time are still set and would give 512 KiB/s, so it is `finished` that puts
  // the whereabouts in place of the rate.
  const BarState flashed{.label = "1-2",
                         .stage = "flashed",
                         .percent = 100,
                         .image_size = 2 * 1024 * 1024,
                         .writing_seconds = 4.0,
                         .finished = true,
                         .whereabouts = "back, firmware 1.5.0"};
  EXPECT_EQ(bar_line(flashed, 200),
            "1-2        flashed            [########################] 100%  2.0 MiB/2.0 MiB  "
            "back, firmware 1.5.0");
}

TEST(ProgressBar, UnitsAndDurations) {
  EXPECT_EQ(byte_count_text(0), "0 B");
  // The last value before the step to the next unit, which comes at 1024 and not at 1000.
  EXPECT_EQ(byte_count_text(1023), "1023 B");
  EXPECT_EQ(byte_count_text(1536), "1.5 KiB");
  // The `ull` is needed: the product is 5368709120, more than 32 bits hold.
  EXPECT_EQ(byte_count_text(5ull * 1024 * 1024 * 1024), "5.0 GiB");
  EXPECT_EQ(duration_text(std::chrono::seconds(7)), "0:07");
  EXPECT_EQ(duration_text(std::chrono::seconds(723)), "12:03");
  // 3723 seconds are 3600 + 2 * 60 + 3. Minutes are padded to two digits only when hours stand
  // before them; compare `0:07` above.
  EXPECT_EQ(duration_text(std::chrono::seconds(3723)), "1:02:03");
}

TEST(TelemetryCsv, OneFormatWithTheWindowsExport) {
  using namespace std::chrono;
  EXPECT_EQ(iso8601_utc_millis(sys_days{2026y / 12 / 14} + 16h + 24min + 20s + 123ms),
            "2026-12-14T16:24:20.123Z");
  // 6 ms and 999 µs come out as .006: the time is cut to whole milliseconds, not rounded up to
  // .007.
  EXPECT_EQ(iso8601_utc_millis(sys_days{1999y / 1 / 2} + 3h + 4min + 5s + 6ms + 999us),
            "1999-01-02T03:04:05.006Z");
  // Plain decimals: whole values without a fraction, the shortest text that reads back the
  // same value otherwise, never an exponent.
  for (const auto& [value, text] :
       std::vector<std::pair<double, std::string>>{{48, "48"},
                                                   {47.5, "47.5"},
                                                   {0.1, "0.1"},
                                                   {1e21, "1000000000000000000000"},
                                                   {1.5e-7, "0.00000015"},
                                                   {-3.25, "-3.25"},
                                                   {0, "0"}}) {
    EXPECT_EQ(plain_number(value), text) << text;
  }
  // A field is quoted only if it holds a comma, a quote or a line break, and a quote inside it is
  // doubled.
  EXPECT_EQ(csv_field("dsp"), "dsp");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");

  TelemetrySample sample;
  sample.cpu_clk_mhz = 240;
  sample.cpu_usage_percent = 6;
  sample.curr_task = 3;
  sample.volume = 16;
  sample.total_ram_kb = 128;
  sample.free_ram_kb = 47.5f;
  sample.used_ram_kb = 80.5f;
  // Unlike 47.5 and 80.5, 0.1 has no exact binary form. Widened to double, 0.1f is about
  // 0.1000000015, so the `0.1` expected in the row needs the shortest text for a float rather than
  // for a double.
  sample.min_free_ram_kb = 0.1f;
  sample.uptime_sec = 12;
  // The comma makes the row's last field need quotes; without them the row would have one column
  // more than the header.
  sample.top_task = "dsp,main";
  EXPECT_EQ(telemetry_csv_header(),
            "time,cpu_clk_mhz,cpu_usage_percent,curr_task,volume,total_ram_kb,free_ram_kb,"
            "used_ram_kb,min_free_ram_kb,uptime_sec,top_task");
  EXPECT_EQ(telemetry_csv_row(sample, sys_days{2026y / 12 / 14} + 16h + 24min + 20s + 123ms),
            "2026-12-14T16:24:20.123Z,240,6,3,16,128,47.5,80.5,0.1,12,\"dsp,main\"");
}

// A stream whose reader takes nothing while its gate is closed: a write waits for the gate.
class GatedStream {
 public:
  GatedStream() : stream_(&buffer_) {}
  std::ostream& stream() { return stream_; }
  // Waits until a write is held at the closed gate.
  void wait_for_a_held_write() {
    // `held` changes under the same mutex and is followed by a notification, so the wake-up cannot
    // be missed. On return the writing thread is stuck inside its write and has taken that text
    // off its hands.
    std::unique_lock lock(buffer_.mutex);
    buffer_.changed.wait(lock, [&] { return buffer_.held > 0; });
  }
  // The gate opens once and nothing closes it again, so later writes pass straight through.
  void open() {
    std::lock_guard lock(buffer_.mutex);
    buffer_.open = true;
    buffer_.changed.notify_all();
  }
  std::string taken() {
    std::lock_guard lock(buffer_.mutex);
    return buffer_.taken;
  }

 private:
  struct Buffer : std::streambuf {
    // The waiting write is announced before it blocks, which is what wakes
    // wait_for_a_held_write(). The wait releases the mutex, so open() and taken() can get in
    // meanwhile. The text is added only after the gate opens, so taken() shows nothing of a write
    // still held.
    std::streamsize xsputn(const char* text, std::streamsize length) override {
      std::unique_lock lock(mutex);
      ++held;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --held;
      taken.append(text, static_cast<std::size_t>(length));
      return length;
    }
    // The buffer has no put area, so single characters arrive here and are sent through the same
    // gate. xsputn locks the mutex itself, so it must not be held at this point. An end-of-file
    // value carries no character and is answered with success.
    int overflow(int c) override {
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      const char character = static_cast<char>(c);
      xsputn(&character, 1);
      return c;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int held = 0;
    std::string taken;
  };
  // Declared before the stream that points to it, so it is built first and destroyed last.
  Buffer buffer_;
  std::ostream stream_;
};

// The last member, false here, marks a line that must be written. Given a key, such a line also
// stops later progress of that key from replacing progress queued before it.
OutputPiece text(std::string text, std::string key = {}) {
  return {TextPiece{std::move(text)}, std::move(key), false};
}
// A line that a later one with the same key may replace once the reader lags.
OutputPiece progress(std::string text, std::string key) {
  return {TextPiece{std::move(text)}, std::move(key), true};
}

// Writing in the background, nobody waits for a reader that takes nothing: its lines wait in
// the queue. Once more than the lag is waiting, each key's progress is coalesced to the latest
// (never across a line of that key that must be written); every other line stays, in order.
TEST(StreamWriterTest, ALaggingReaderHoldsUpNobodyAndLosesOnlyProgress) {
  // Declared before the writer, so the stream outlives the thread that writes to it.
  GatedStream gated;
  std::optional<StreamWriter> writer(std::in_place, gated.stream(), 5);
  writer->write_in_background();
  writer->write(text("first\n"));
  // Makes the outcome predictable: `first` is now held at the gate. Were it still in the queue,
  // its 6 bytes could count towards the lag of 5 and change which lines are merged.
  gated.wait_for_a_held_write();
  // Followed through: `stage a` must be written, so a4 is queued behind it instead of replacing
  // a3, and a5 then takes a4's place. b2 and b3 in turn take the place of b1. `notice` and `result
  // a` do not carry the key `b` and so do not stop that, which is why b3, written last, comes out
  // before both.
  for (OutputPiece piece :
       {progress("a1\n", "a"), progress("a2\n", "a"), progress("a3\n", "a"), text("stage a\n", "a"),
        progress("a4\n", "a"), progress("b1\n", "b"), progress("a5\n", "a"), text("notice\n"),
        progress("b2\n", "b"), text("result a\n", "a"), progress("b3\n", "b")}) {
    writer->write(std::move(piece));
  }
  // The deadline is already reached and the gate is closed, so this must report unwritten output
  // without blocking.
  EXPECT_FALSE(writer->wait_written(StreamWriter::SteadyClock::now()));
  gated.open();
  // The first wait ran out: later ones give up at once, so this one looks until all is taken.
  while (!writer->wait_written(StreamWriter::SteadyClock::now()))
    std::this_thread::yield();
  writer.reset();
  // "a1" and "a2" are queued before the lag (5 bytes) is reached; "a3" takes the place of "a2".
  EXPECT_EQ(gated.taken(), "first\na1\na3\nstage a\na5\nb3\nnotice\nresult a\n");
}

// The progress bars are drawn in place: each frame over the last, lines above it, and after
// the frame's end lines below it. The same bytes whether written at once or in the background.
TEST(StreamWriterTest, FramesAreDrawnInPlaceAndLinesGoAboveThem) {
  // A frame line is a carriage return, ESC [ 2 K to erase the line, the text and a newline, which
  // leaves the cursor below the frame. ESC [ 2 A climbs back over the two lines drawn before, also
  // when the next frame has three. The notice takes over the first bar's line and the frame is
  // drawn again beneath it. The end of the frame adds no bytes; it only lets `summary` follow
  // without any cursor movement.
  const std::string expected =
      "start\n"
      "\r\x1b[2Ka\n\r\x1b[2Kb\n"
      "\x1b[2A\r\x1b[2Knotice\n\r\x1b[2Ka\n\r\x1b[2Kb\n"
      "\x1b[2A\r\x1b[2Kc\n\r\x1b[2Kd\n\r\x1b[2Ke\n"
      "summary\n";
  for (const bool background : {false, true}) {
    std::ostringstream out;
    {
      // No lag is given, so the default applies, and the background run needs these few bytes to
      // stay below it. Beyond it the first frame could be replaced by the second, which has the
      // same key, and the bytes would differ.
      StreamWriter writer(out);
      if (background) writer.write_in_background();
      writer.write(text("start\n"));
      writer.write({FramePiece{{"a", "b"}}, "frame", true});
      writer.write(text("notice\n"));
      writer.write({FramePiece{{"c", "d", "e"}}, "frame", true});
      writer.write({FrameEnd{}, "frame", false});
      writer.write(text("summary\n"));
      // An upper limit for a slow machine, not a delay: the call returns as soon as everything is
      // written.
      EXPECT_TRUE(writer.wait_written(StreamWriter::SteadyClock::now() + std::chrono::minutes(1)));
    }
    EXPECT_EQ(out.str(), expected) << (background ? "in the background" : "at once");
  }
}

// Interrupts reports through two callbacks, one for the notice and one for ending with an exit
// code. Here both only record, so the test program goes on after an `end` and can look at what
// followed. The two lists are declared first because the callbacks write to them.
class InterruptsTest : public ::testing::Test {
 protected:
  std::vector<std::string> said_;
  std::vector<int> ended_;
  Interrupts interrupts_{[this](std::string_view text) { said_.emplace_back(text); },
                         [this](int code) { ended_.push_back(code); }};
};

TEST_F(InterruptsTest, WithoutWritingTheFirstEndsAtOnce) {
  interrupts_.request();
  // 130 is the shell's code for a process ended by SIGINT: 128 + 2.
  EXPECT_EQ(ended_, std::vector<int>{130});
  EXPECT_FALSE(interrupts_.writing_starts()) << "no board may start after an interrupt";
}

TEST_F(InterruptsTest, WhileWritingTheFirstWaitsAndTheSecondEnds) {
  ASSERT_TRUE(interrupts_.writing_starts());
  // While a board is being written the first request only gives the notice, and no exit code is
  // recorded yet.
  interrupts_.request();
  EXPECT_TRUE(ended_.empty());
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("will be finished first"), std::string::npos);
  EXPECT_FALSE(interrupts_.writing_starts()) << "a board not yet started stays untouched";
  // The write has not been reported as ended, so this one cuts it.
  interrupts_.request();
  EXPECT_EQ(ended_, std::vector<int>{130});
}

// A closing terminal may hang up more than once: no hangup cuts a write, and a hangup does not
// make a later interrupt the first one either.
TEST_F(InterruptsTest, HangupsNeverCutAWrite) {
  using platform::TerminationRequest;
  ASSERT_TRUE(interrupts_.writing_starts());
  interrupts_.request(TerminationRequest::HangUp);
  interrupts_.request(TerminationRequest::HangUp);
  interrupts_.request(TerminationRequest::HangUp);
  EXPECT_TRUE(ended_.empty());
  // Three hangups, but the notice is given only once.
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("will be finished first"), std::string::npos);
  // The hangups have used up the first request, so this one ends at once although the board is
  // still being written.
  interrupts_.request(TerminationRequest::Terminate);
  EXPECT_EQ(ended_, std::vector<int>{130});
}

TEST_F(InterruptsTest, AfterTheWritingEndsAnInterruptEndsAtOnce) {
  {
    // The scope reports the start of the writing when it is built and the end when it is
    // destroyed. The request after the block therefore meets no write and is not put off; active()
    // tells whether the start was allowed.
    WritingScope writing(&interrupts_);
    ASSERT_TRUE(writing.active());
  }
  interrupts_.request();
  EXPECT_EQ(ended_, std::vector<int>{130});
}

}  // namespace
}  // namespace veltra::cli
