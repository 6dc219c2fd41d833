/*
 * Checks how a raw 32-byte report from a board becomes a telemetry sample, and how that sample is
 * turned into JSON and a log line. The decoding tests fill a set of figures, lay them out as bytes
 * at fixed offsets, cut the result to a chosen length and compare the decoded sample with a
 * literal one. The number tests start from floats instead and hold the text form and the JSON form
 * to the same digits. No state is shared between tests.
 */
#include "hid/telemetry.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace veltra {
namespace {

// Defaults for a plain report, so a case names just the figures it changes. Designated
// initialisers must follow the declaration order here, so reordering fields breaks the cases.
// Memory figures are in bytes: 131'072 decodes to 128 KiB and 61'440 to 60.
struct Figures {
  std::uint32_t clock_hz = 48'000'000;
  std::uint8_t load = 7;
  std::uint8_t task = 3;
  std::uint16_t volume = 0x1234;
  std::uint32_t total = 131'072;
  std::uint32_t free = 65'536;
  std::uint32_t min_free = 61'440;
  std::uint32_t uptime = 3600;
  const char* name = "dsp";  // up to 4 bytes, NUL padded
};

// Builds all 32 bytes first and cuts them at the end, so a short report is an exact prefix of the
// full one. Multi-byte figures go in low byte first: volume 0x1234 puts 0x34 at 10 and 0x12 at 11.
std::vector<std::uint8_t> report(const Figures& f, std::size_t length = 32) {
  std::vector<std::uint8_t> bytes(32, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  bytes[0] = 0x4A;
  bytes[1] = 0x4C;
  put(4, f.clock_hz);
  bytes[8] = f.load;
  bytes[9] = f.task;
  bytes[10] = static_cast<std::uint8_t>(f.volume);
  bytes[11] = static_cast<std::uint8_t>(f.volume >> 8);
  put(12, f.total);
  put(16, f.free);
  put(20, f.min_free);
  put(24, f.uptime);
  // The length stops at the first NUL, so " \0 " copies a single space, while "idle" fills bytes
  // 28 to 31 and leaves no terminator.
  std::memcpy(bytes.data() + 28, f.name, std::min<std::size_t>(std::strlen(f.name), 4));
  bytes.resize(length);
  return bytes;
}

TEST(TelemetryDecode, RejectsShortOrForeignReports) {
  // 23 bytes cut off the last byte of the lowest-free figure at 20 to 23; 24 is the shortest
  // length that decodes.
  EXPECT_FALSE(decode_telemetry(report({}, 23)));
  auto foreign = report({});
  foreign[0] = 0x5A;  // the request's report ID echoed back
  EXPECT_FALSE(decode_telemetry(foreign));
  foreign = report({});
  // The first byte is right here, so the second must be checked on its own.
  foreign[1] = 0x4D;
  EXPECT_FALSE(decode_telemetry(foreign));
  EXPECT_FALSE(decode_telemetry({}));
}

TEST(TelemetryDecode, DecodesEachField) {
  struct Case {
    const char* name;
    Figures figures;
    std::size_t length;
    TelemetrySample expected;
  };
  // Free memory of 200'000 bytes is 195.3125 KiB, above the 128 total, and used memory must stop
  // at zero rather than go negative. The largest total, 0xFFFFFFFF, rounds up to 2^32 as a float
  // and so gives exactly 4194304 KiB.
  const Case cases[] = {
      {"full report", {}, 32, {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, "dsp"}},
      {"clock rounds down",
       {.clock_hz = 47'999'999},
       32,
       {47, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, "dsp"}},
      {"free above total gives zero used",
       {.free = 200'000},
       32,
       {48, 7, 3, 0x1234, 128.0f, 195.3125f, 0.0f, 60.0f, 3600, "dsp"}},
      {"24 bytes: no uptime, no task",
       {},
       24,
       {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 0, ""}},
      {"28 bytes: uptime, no task",
       {},
       28,
       {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, ""}},
      {"31 bytes: still no task",
       {},
       31,
       {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, ""}},
      {"blank task name",
       {.name = " \0 "},
       32,
       {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, ""}},
      {"task name trimmed",
       {.name = " bt "},
       32,
       {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, "bt"}},
      {"four letter task",
       {.name = "idle"},
       32,
       {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, "idle"}},
      {"invalid UTF-8 in task",
       {.name = "a\xFF"},
       32,
       {48, 7, 3, 0x1234, 128.0f, 64.0f, 64.0f, 60.0f, 3600, "a\xEF\xBF\xBD"}},
      {"largest values",
       {.clock_hz = 0xFFFFFFFF,
        .load = 255,
        .task = 255,
        .volume = 0xFFFF,
        .total = 0xFFFFFFFF,
        .free = 0,
        .min_free = 0,
        .uptime = 0xFFFFFFFF},
       32,
       {4294, 255, 255, 0xFFFF, 4194304.0f, 0.0f, 4194304.0f, 0.0f, 0xFFFFFFFF, "dsp"}},
  };
  for (const auto& c : cases) {
    auto sample = decode_telemetry(report(c.figures, c.length));
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(*sample, c.expected) << c.name;
  }
}

TEST(TelemetryDecode, UsesThirtyTwoBitFloatArithmetic) {
  // 0x00FFFFFF + 1 bytes is not representable exactly: the float conversion rounds first.
  auto sample = decode_telemetry(report({.total = 16'777'217, .free = 1}));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->total_ram_kb, 16384.0f);
  // Subtracting the byte counts as integers would leave 16'777'216, exactly 16384 KiB. The
  // expected value lies 1/1024 lower, so the subtraction must come after both figures are
  // converted.
  EXPECT_EQ(sample->used_ram_kb, 16384.0f - 0.0009765625f);
}

TEST(TelemetryJson, WritesMembersInOrderWithFloatText) {
  // 0.1f widened to a double would print as 0.10000000149011612, so the short text shows that
  // float digits are kept.
  TelemetrySample sample{48, 21, 4, 9, 128.0f, 0.1f, 127.9f, 60.5f, 12, "dsp"};
  EXPECT_EQ(to_json(sample).dump(),
            "{\"cpu_clk_mhz\":48,\"cpu_usage_percent\":21,\"curr_task\":4,\"volume\":9,"
            "\"total_ram_kb\":128.0,\"free_ram_kb\":0.1,\"used_ram_kb\":127.9,"
            "\"min_free_ram_kb\":60.5,\"uptime_sec\":12,\"top_task\":\"dsp\"}");
}

TEST(Float32Text, IsTheShortestTextThatReadsBackAsTheSameFloat) {
  const std::pair<float, const char*> cases[] = {
      {512.0f, "512.0"},
      {0.0f, "0.0"},
      {128.0f, "128.0"},
      {0.1f, "0.1"},
      {127.9f, "127.9"},
      {0.0009765625f, "0.0009765625"},
      {4000000.0f, "4000000.0"},
      {4194304.0f, "4194304.0"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216.0"},
      {1e20f, "1e+20"},
      {1e-7f, "1e-07"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float32_text(value), text);
    EXPECT_EQ(float32_json(value).dump(), text);
  }
}

// The JSON writer formats doubles itself; every figure a board can report (a multiple of
// 1/1024 up to 4 GiB in KiB) must be written as a shortest text that reads back as the float.
TEST(Float32Text, JsonNumberIsAShortestTextAcrossTheTelemetryRange) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::vector<float> values;
  // The counter is in steps of 1/1024, so these values reach about 293. The odd stride of 7 passes
  // through every fraction of 1024.
  for (std::uint32_t kib = 0; kib < 300'000; kib += 7)
    values.push_back(static_cast<float>(kib) * 0.0009765625f);
  std::uniform_int_distribution<std::uint32_t> bytes;
  for (int i = 0; i < 200'000; ++i)
    values.push_back(static_cast<float>(bytes(random)) * 0.0009765625f);
  values.push_back(128.05762f);  // the writer's own digits for it are 128.05761999999999
  for (float value : values) {
    const std::string text = float32_text(value);
    ASSERT_EQ(float32_json(value).dump(), text) << value;
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
    char shortest[32];
    auto end =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific)
            .ptr;
    // Counts significant digits whatever the notation: the exponent, the point and the outer zeros
    // are dropped. Both "128.0" and "1.28e+02" give 3, and zero gives 0.
    const auto digits = [](std::string_view t) {
      t = t.substr(0, t.find('e'));
      std::string kept;
      for (char c : t)
        if (c >= '0' && c <= '9') kept += c;
      const auto first = kept.find_first_not_of('0');
      kept = first == std::string::npos ? "" : kept.substr(first);
      while (!kept.empty() && kept.back() == '0')
        kept.pop_back();
      return kept.size();
    };
    // Without a precision, to_chars writes the fewest digits that read back as the same float, so
    // its count is the bound.
    ASSERT_LE(digits(text), digits(std::string_view(shortest, end - shortest))) << text;
  }
}

TEST(SpikeLine, NamesLoadTaskAndTopTask) {
  TelemetrySample sample;
  sample.cpu_usage_percent = 35;
  sample.curr_task = 4;
  sample.top_task = "bt";
  EXPECT_EQ(spike_line(sample), "[LIVE_SPIKE] CPU: 35%, Task ID: 4, Top Task: 'bt'");
}

}  // namespace
}  // namespace veltra
