#include "hid/board_query.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "config/contract.hpp"
#include "hid/report_codec.hpp"

namespace veltra {

namespace {

// The longest single read, so that a silent board cannot keep the loop from looking at its
// deadline.
constexpr int kReadSliceMs = 20;
constexpr std::string_view kVersionPrefix = "version ";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// "1.5 s", "500 ms"
std::string wait_text(Clock::Duration wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  // 2000 gives "2 s", 1500 gives "1.5 s", and 1250, not a whole tenth, stays "1250 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms > 1000 && ms % 100 == 0) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
  }
  return std::to_string(ms) + " ms";
}

Status write_line(HidDevice& device, std::string_view line, Clock& clock) {
  // The span below only views this string, so it has to live until the last frame is written.
  const std::string text = with_crlf_line_end(std::string(line));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  for (std::size_t index = 0; index < frame_count(bytes.size()); ++index) {
    if (index > 0) clock.sleep_for(std::chrono::milliseconds(2));
    if (auto written = device.write(output_frame(bytes, index)); !written) {
      return fail("Write error: " + written.error());
    }
  }
  return {};
}

// Collects the board's text into lines and picks out the answer.
class AnswerReader {
 public:
  // Keeps a view and a reference, not copies: the prefix and the callback must outlive the reader.
  AnswerReader(std::string_view prefix, const std::function<void(const std::string&)>& other)
      : prefix_(prefix), other_(other) {}

  // Adds a report's text; the answer line once it is whole.
  std::optional<std::string> add(std::string_view text) {
    pending_ += text;
    // An unfinished line stays in pending_ for the next report: "ver" and then "sion 1.2\r\n" give
    // "version 1.2".
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      std::string_view content = line;
      while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.remove_suffix(1);
      }
      // The blank test matters for an empty prefix, which would otherwise take a bare line end as
      // the answer.
      if (content.starts_with(prefix_) && !trimmed(content).empty()) return std::string(content);
      pass_on(line);
    }
    return std::nullopt;
  }
  // What is left when no answer came.
  void flush() {
    pass_on(pending_);
    pending_.clear();
  }

 private:
  void pass_on(const std::string& text) const {
    if (!text.empty() && other_) other_(text);
  }
  std::string_view prefix_;
  const std::function<void(const std::string&)>& other_;
  std::string pending_;
};

}  // namespace

BoardQuestion version_question() {
  return BoardQuestion{"version", std::string(kVersionPrefix)};
}

std::optional<std::string> version_from_answer(std::string_view line) {
  if (!line.starts_with(kVersionPrefix)) return std::nullopt;
  const std::string_view version = trimmed(line.substr(kVersionPrefix.size()));
  // A line of just "version " gets through AnswerReader, as it is not blank, and is turned down
  // here.
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::optional<HidDeviceRecord> board_record_at(std::span<const HidDeviceRecord> records,
                                               std::string_view location) {
  std::vector<HidDeviceRecord> there;
  std::ranges::copy_if(records, std::back_inserter(there), [&](const HidDeviceRecord& record) {
    // A record without a location never compares equal, so it cannot be taken for the board.
    return record.location == location && is_candidate(record);
  });
  return choose_reconnect_candidate(there);
}

Result<std::string> ask_open_board(HidDevice& device, const BoardQuestion& question, Clock& clock,
                                   const std::function<void(const std::string&)>& other_text) {
  if (auto written = write_line(device, question.line, clock); !written) {
    return fail(written.error());
  }
  AnswerReader reader(question.answer_prefix, other_text);
  std::array<std::uint8_t, kReportSize> buffer{};
  // Taken after the write, so the pauses between frames do not use up the answer's time.
  const auto deadline = clock.now() + question.wait;
  for (auto now = clock.now(); now < deadline; now = clock.now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Less than a millisecond left truncates to 0 and is raised to 1, so the read still waits;
    // 1500 ms left gives 20, 7.6 ms gives 7.
    const int slice = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, kReadSliceMs));
    auto read = device.read_timeout(buffer, slice);
    if (!read) {
      // A benign error counts as no data, and the deadline still bounds the retries.
      if (is_benign_read_error(unicode_lowercase(read.error()))) continue;
      reader.flush();
      return fail(read.error());
    }
    // The count is tested first because after an empty read the buffer still holds the previous
    // report.
    if (*read == 0 || buffer[0] == kDroppedReportId) continue;
    const auto report = std::span<const std::uint8_t>(buffer).first(std::min(*read, buffer.size()));
    if (auto text = input_report_text(report)) {
      if (auto answer = reader.add(*text)) return std::move(*answer);
    }
  }
  reader.flush();
  return fail("no answer to '" + question.line + "' within " + wait_text(question.wait));
}

Result<BoardAnswer> ask_board_at(HidApi& api, const std::string& location,
                                 const BoardQuestion& question, Clock& clock) {
  auto records = api.enumerate();
  if (!records) return fail(records.error());
  return ask_listed_board(api, *records, location, question, clock);
}

Result<BoardAnswer> ask_listed_board(HidApi& api, std::span<const HidDeviceRecord> records,
                                     const std::string& location, const BoardQuestion& question,
                                     Clock& clock) {
  auto record = board_record_at(records, location);
  if (!record) return fail("no running board at USB location " + location);
  BoardAnswer asked{entry_from_record(*record, MAKER_MANUFACTURER), fail(std::string())};
  auto device = api.open_path(record->path.substr(0, record->path.find('\0')));
  if (!device) {
    asked.answer = fail(contract::text::hid_open_failed(device.error()));
    return asked;
  }
  asked.answer = ask_open_board(**device, question, clock);
  return asked;  // the device closes here
}

}  // namespace veltra
