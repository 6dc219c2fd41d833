/*
 * Checks the text side of the HID reports in both directions: reading text out of an input report,
 * and ending a command line and cutting a message into output reports. It also covers the
 * lower-casing that read errors go through before they are classed as transient or real. Each test
 * is a table of inputs and expected results, and the framing test also puts the message together
 * again from its reports.
 */
#include "hid/report_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veltra {
namespace {

// Takes ints so that cases can mix characters and numbers without casts. Padding only lengthens:
// with pad_to 0 the bytes stay as given, so an empty list is a read of no bytes.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values, std::size_t pad_to = 0) {
  std::vector<std::uint8_t> out;
  for (int v : values)
    out.push_back(static_cast<std::uint8_t>(v));
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

struct InputCase {
  const char* name;
  std::vector<std::uint8_t> report;
  // nullopt means the report carries no text, as for one of zeros only.
  std::optional<std::string> text;
};

TEST(InputReportText, DecodesTheTextOfOneReport) {
  // The first byte is not dropped blindly: "hi" without a report id keeps its "h", and 64 letters
  // come back whole.
  const InputCase cases[] = {
      {"report id and padding stripped", bytes({0x02, 'O', 'K', '\r', '\n'}, 64), "OK\r\n"},
      {"only control bytes and NULs", bytes({0x02, 0x03, 0x00, 0x07}, 64), std::nullopt},
      {"all zero", bytes({}, 64), std::nullopt},
      {"empty read", bytes({}), std::nullopt},
      {"CR right after the id starts the text", bytes({0x02, '\r', 'x'}, 64), "\rx"},
      {"interior control bytes and NULs kept", bytes({0x02, 'a', 0x00, 0x07, 'b'}, 64),
       std::string("a\0\x07"
                   "b",
                   4)},
      {"invalid UTF-8 replaced", bytes({0x02, 'a', 0xFF, 'b'}, 64),
       "a\xEF\xBF\xBD"
       "b"},
      {"multi-byte text kept", bytes({0x02, 0xC3, 0xA9}, 64), "\xC3\xA9"},
      {"no report id at all", bytes({'h', 'i'}), "hi"},
      {"a full report without padding", std::vector<std::uint8_t>(64, 'z'), std::string(64, 'z')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input_report_text(c.report), c.text) << c.name;
  }
}

TEST(BenignReadErrors, NamesTransientConditionsAfterLowerCasing) {
  // The word "timeout" is not enough by itself, since it is also part of a function name in one
  // message. "Time out", written as two words, does not count either.
  const std::pair<const char*, bool> cases[] = {
      {"hidapi error: Connection timed out", true},
      {"hidapi error: The SEMAPHORE timeout period has expired.", true},
      {"hidapi error: Overlapped I/O operation is in progress.", true},
      {"hidapi error: Waiting for more data", true},
      {"hidapi error: read TIMEOUT", true},
      // hidraw's message for a vanished device names its read function: no timeout.
      {"hidapi error: hid_read_timeout: unexpected poll error (device disconnected)", false},
      {"hidapi error: hid_read_timeout: timed out", true},
      {"hidapi error: Input/output error", false},
      {"hidapi error: (could not get error message)", false},
      {"hidapi error: Time out", false},
  };
  for (const auto& [text, benign] : cases) {
    EXPECT_EQ(is_benign_read_error(unicode_lowercase(text)), benign) << text;
  }
}

TEST(UnicodeLowercase, UsesFullCaseMapping) {
  EXPECT_EQ(unicode_lowercase("ÉCHEC Ω"), "échec ω");
#ifdef _WIN32
  // Windows maps one UTF-16 unit to one, without context (docs/platform.md, "Where Windows and
  // Linux answer differently"): capital I with dot above becomes a plain i, and a word-final
  // sigma the ordinary one.
  EXPECT_EQ(unicode_lowercase("\xC4\xB0"), "i");
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ"), "οδοσ");
#else
  // Full mapping: capital I with dot above becomes i + combining dot.
  EXPECT_EQ(unicode_lowercase("\xC4\xB0"), "i\xCC\x87");
  // The small letter depends on the position in the word, so the mapping cannot treat each
  // character by itself.
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ"), "οδος");  // final sigma
#endif
}

struct FrameCase {
  std::size_t message_size;
  std::size_t frames;
  // Message bytes in the last report, not counting the report id.
  std::size_t last_frame_payload;
};

TEST(OutputFrames, CutsMessagesIntoZeroPaddedReportsOfSixtyFourBytes) {
  // A report holds the id and 63 message bytes: 126 bytes fill two reports exactly, 127 need a
  // third for one byte, and an empty message gives none.
  const FrameCase cases[] = {{0, 0, 0},  {1, 1, 1},    {63, 1, 63},
                             {64, 2, 1}, {126, 2, 63}, {127, 3, 1}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> message(c.message_size);
    // The longest message has 127 bytes, so the values run from 1 to 127 and no message byte can
    // pass for zero padding.
    for (std::size_t i = 0; i < message.size(); ++i)
      message[i] = static_cast<std::uint8_t>(i + 1);
    // Must hold before the loop, which asks for reports by index up to this count.
    ASSERT_EQ(frame_count(message.size()), c.frames) << c.message_size;
    std::vector<std::uint8_t> reassembled;
    for (std::size_t index = 0; index < c.frames; ++index) {
      const OutputFrame frame = output_frame(message, index);
      EXPECT_EQ(frame[0], 0x02);
      const std::size_t payload = index + 1 == c.frames ? c.last_frame_payload : 63;
      reassembled.insert(reassembled.end(), frame.begin() + 1, frame.begin() + 1 + payload);
      // Starts behind the id and the payload: for a 64-byte message the second report must be zero
      // from index 2 on.
      for (std::size_t i = 1 + payload; i < frame.size(); ++i) {
        EXPECT_EQ(frame[i], 0) << "padding of frame " << index << " of " << c.message_size;
      }
    }
    EXPECT_EQ(reassembled, message) << c.message_size;
  }
}

TEST(LineEnd, EndsEveryCommandWithExactlyOneCrLf) {
  // A final CR LF is kept and a lone final LF is replaced, but a lone CR stays part of the
  // command. Only one line end is touched, so "a\n\n" keeps its first LF.
  const std::pair<std::string, std::string> cases[] = {
      {"AT", "AT\r\n"}, {"AT\n", "AT\r\n"}, {"AT\r\n", "AT\r\n"}, {"AT\r", "AT\r\r\n"},
      {"", "\r\n"},     {"\n", "\r\n"},     {"a\n\n", "a\n\r\n"}, {"\r\n\r\n", "\r\n\r\n"},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(with_crlf_line_end(command), expected);
  }
}

}  // namespace
}  // namespace veltra
