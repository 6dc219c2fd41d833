/*
 * Simulates one board behind its HID interfaces: it parses the text lines written to it, queues
 * answers, and returns telemetry as a feature report. A written report passes through
 * receive_output_locked() to run_line_locked(), and the answer waits in input_reports_ until
 * read() takes it. One mutex guards the changing state; functions ending in _locked expect the
 * caller to hold it. A handle is a ticket with the epoch it was opened in, and a board that leaves
 * starts a new epoch, which ends the older tickets. The control functions inject faults, replace
 * figures and change presence while readers may be waiting.
 */
#include "sim/board.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/byte_order.hpp"
#include "hid/report_codec.hpp"
#include "hid/telemetry.hpp"

namespace veltra::sim {

namespace {

constexpr std::size_t kMaxOutputRecords = 10'000;
constexpr std::size_t kLineLimit = 256;  // the firmware's line buffer
constexpr const char* kNoFeatureMessage = "ioctl (GFEATURE): Broken pipe";

constexpr std::string_view kHelpText = "commands: help, version, echo <text>, vol [0-100], status";

// The enumerator's value is the index into faults_, so a new kind needs a slot there.
std::size_t fault_slot(FaultKind kind) {
  return static_cast<std::size_t>(kind);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list. id_
// must be read before `config` is moved away, attached_at_ needs clock_, and random_ needs
// config_.
Board::Board(BoardConfig config, std::shared_ptr<Clock> clock)
    : id_(config.id),
      clock_(std::move(clock)),
      attached_at_(clock_->now()),
      config_(std::move(config)),
      last_activity_(attached_at_),
      random_(config_.telemetry.seed) {
  // A board plugged in while in its download mode shows no HID interface until it restarts.
  if (config_.usb.is_object() && config_.usb.value("start_in_uboot", false)) hid_running_ = false;
}

BoardConfig Board::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// ---- HID face ------------------------------------------------------------------------------

std::vector<HidDeviceRecord> Board::enumerate() const {
  std::lock_guard lock(mutex_);
  std::vector<HidDeviceRecord> records;
  if (!plugged_ || !hid_running_) return records;
  for (const auto& interface : config_.interfaces) {
    records.push_back(interface.record);
    // The board's location replaces the one in the interface record, so all interfaces of a board
    // report the same place.
    records.back().location = config_.location;
  }
  return records;
}

// nullopt means that the path is not present on this board; an error result means that it is here
// but could not be opened.
std::optional<Result<HidHandleTicket>> Board::open(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!plugged_ || !hid_running_) return std::nullopt;
  for (std::size_t i = 0; i < config_.interfaces.size(); ++i) {
    const auto& record = config_.interfaces[i].record;
    // A stored path may carry a NUL, and only the part before it counts. Without one, find() gives
    // npos and the whole path is compared.
    if (record.path.substr(0, record.path.find('\0')) != path) continue;
    // Taken only once the path has matched, so opening other paths does not use up a fault. It
    // goes ahead of the interface's own open_error.
    if (auto fault = take_fault_locked(FaultKind::Open))
      return Result<HidHandleTicket>(fail(fault->error()));
    if (config_.interfaces[i].open_error) {
      return Result<HidHandleTicket>(fail(hid_error_text(config_.interfaces[i].open_error)));
    }
    return Result<HidHandleTicket>(HidHandleTicket{i, epoch_});
  }
  return std::nullopt;
}

// Tries at once, waits for up to the timeout, then tries once more; 0 means that nothing came. The
// first lock must be released before the wait, because the wait's callback locks mutex_ itself.
Result<std::size_t> Board::read(const HidHandleTicket& ticket, std::span<std::uint8_t> buffer,
                                int timeout_ms) {
  {
    std::lock_guard lock(mutex_);
    if (auto done = try_read_locked(ticket, buffer)) return *done;
  }
  clock_->wait_for(std::chrono::milliseconds(timeout_ms), [&](Clock::Duration slice) {
    std::unique_lock lock(mutex_);
    return input_ready_.wait_for(lock, slice, [&] { return read_ready_locked(ticket); });
  });
  // The lock was free between the wake-up and here, so another reader may have taken the report;
  // this read then returns 0 before its timeout is over.
  std::lock_guard lock(mutex_);
  if (auto done = try_read_locked(ticket, buffer)) return *done;
  return std::size_t{0};
}

Result<std::size_t> Board::write(const HidHandleTicket& ticket,
                                 std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (!alive_locked(ticket)) return fail(hid_error_text(kGoneWriteMessage));
  // A write that fails by injection is neither recorded nor seen by the firmware model.
  if (auto fault = take_fault_locked(FaultKind::Write)) return *fault;
  // The log keeps the latest 10,000 reports and drops the oldest.
  if (output_.size() == kMaxOutputRecords) output_.pop_front();
  output_.push_back({since_attach_ms(), std::vector<std::uint8_t>(report.begin(), report.end())});
  if (config_.interfaces[ticket.interface_index].carries_text) receive_output_locked(report);
  return report.size();
}

Result<std::size_t> Board::get_feature_report(const HidHandleTicket& ticket,
                                              std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (!alive_locked(ticket)) return fail(hid_error_text(kGoneWriteMessage));
  if (auto fault = take_fault_locked(FaultKind::Feature)) return *fault;
  if (!config_.interfaces[ticket.interface_index].carries_text) {
    return fail(hid_error_text(kNoFeatureMessage));
  }
  // Raw bytes go out as given, whatever their length. While they are set the telemetry is not
  // built, so its drift stands still too.
  const std::vector<std::uint8_t> report =
      raw_feature_report_ ? *raw_feature_report_ : telemetry_report_locked();
  // A short buffer gets the start of the report; in a longer one the bytes after `count` are left
  // untouched.
  const std::size_t count = std::min(report.size(), buffer.size());
  std::copy_n(report.begin(), count, buffer.begin());
  return count;
}

bool Board::alive_locked(const HidHandleTicket& ticket) const {
  // The epoch keeps old tickets dead after a return: a ticket from epoch 3 fails once unplug()
  // makes it 4, and replug() leaves it at 4.
  return plugged_ && hid_running_ && ticket.epoch == epoch_;
}

std::optional<Result<std::size_t>> Board::take_fault_locked(FaultKind kind) {
  auto& queue = faults_[fault_slot(kind)];
  if (queue.empty()) return std::nullopt;
  Fault& fault = queue.front();
  // Copied out first, because `fault` refers to the queue's front, which pop_front() destroys. A
  // fault with count 2 fails two calls and is removed by the second.
  std::string text = hid_error_text(fault.message);
  if (--fault.count == 0) queue.pop_front();
  return Result<std::size_t>(fail(std::move(text)));
}

// What ends a wait early. A keepalive is not among these: one that falls due during a wait is
// returned by the second try in read(), after the wait ends.
bool Board::read_ready_locked(const HidHandleTicket& ticket) const {
  return !alive_locked(ticket) || !faults_[fault_slot(FaultKind::Read)].empty() ||
         (config_.interfaces[ticket.interface_index].carries_text && !input_reports_.empty());
}

// nullopt means nothing to return yet. A dead ticket comes first and an injected fault second, so
// both are reported even while input is queued.
std::optional<Result<std::size_t>> Board::try_read_locked(const HidHandleTicket& ticket,
                                                          std::span<std::uint8_t> buffer) {
  if (!alive_locked(ticket)) return Result<std::size_t>(fail(hid_error_text(kGoneReadMessage)));
  if (auto fault = take_fault_locked(FaultKind::Read)) return fault;
  // An empty buffer must stop here: it would use up a report for nothing, and the keepalive below
  // writes buffer[0].
  if (!config_.interfaces[ticket.interface_index].carries_text || buffer.empty())
    return std::nullopt;
  const auto now = clock_->now();
  if (!input_reports_.empty()) {
    const std::vector<std::uint8_t> report = std::move(input_reports_.front());
    input_reports_.pop_front();
    last_activity_ = now;
    // The report has already left the queue, so what does not fit the buffer is lost.
    const std::size_t count = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), count, buffer.begin());
    return Result<std::size_t>(count);
  }
  const auto keepalive = config_.firmware.keepalive;
  // Quiet time runs from the last report or keepalive handed to a reader. With a keepalive of 1000
  // ms and a report read at 5000 ms, the next is due from 6000 ms on. Zero turns keepalives off.
  if (keepalive.count() > 0 && now - last_activity_ >= keepalive) {
    last_activity_ = now;
    std::fill(buffer.begin(), buffer.end(), 0);
    buffer[0] = kDroppedReportId;
    return Result<std::size_t>(std::min(buffer.size(), kReportSize));
  }
  return std::nullopt;
}

// ---- firmware model ------------------------------------------------------------------------

void Board::receive_output_locked(std::span<const std::uint8_t> report) {
  // Reports with another ID are ignored. line_ persists between calls, so a line may span several
  // reports, and one report may hold several lines.
  if (report.empty() || report[0] != kOutputReportId) return;
  for (std::uint8_t byte : report.subspan(1)) {
    if (byte == 0x00) continue;  // frame padding
    // The limit includes the CR LF: 254 characters and the line end fill the 256 bytes, while a
    // line of 255 overflows when its LF arrives.
    if (line_.size() >= kLineLimit) {
      // Past the buffer only the last byte is kept, to see the line end.
      line_overflow_ = true;
      // The byte kept may be the CR; with the LF pushed next, the overlong line still ends and
      // gets its error.
      line_.erase(0, line_.size() - 1);
    }
    line_.push_back(static_cast<char>(byte));
    if (!line_.ends_with("\r\n")) continue;
    line_.resize(line_.size() - 2);
    if (line_overflow_) {
      queue_text_locked("ERR line too long\r\n");
    } else {
      run_line_locked(std::move(line_));
    }
    // line_ may have been moved from, which leaves its content unspecified; clear() makes it empty
    // again for the next byte.
    line_.clear();
    line_overflow_ = false;
  }
  input_ready_.notify_all();
}

void Board::run_line_locked(std::string line) {
  const std::string_view text(line);
  const std::size_t space = text.find(' ');
  const std::string_view command = text.substr(0, space);
  // Only the first space splits, so echo returns later spaces unchanged. With no space the
  // argument is empty.
  const std::string_view argument = space == std::string_view::npos ? "" : text.substr(space + 1);
  // An empty line, or one that starts with a space, gets no answer.
  if (command.empty()) return;
  if (command == "help") {
    queue_text_locked(std::string(kHelpText) + "\r\n");
  } else if (command == "version") {
    queue_text_locked("version " + config_.firmware.version + "\r\n");
  } else if (command == "echo") {
    queue_text_locked(std::string(argument) + "\r\n");
  } else if (command == "vol") {
    unsigned volume = config_.telemetry.volume;
    if (!argument.empty()) {
      auto [end, error] =
          std::from_chars(argument.data(), argument.data() + argument.size(), volume);
      // Refuses "abc" by the error code, "50x" because parsing stops before the x, and "101" by
      // range. The setting is stored only after this check, so a bad value changes nothing.
      if (error != std::errc{} || end != argument.data() + argument.size() || volume > 100) {
        queue_text_locked("ERR bad volume\r\n");
        return;
      }
      config_.telemetry.volume = static_cast<std::uint16_t>(volume);
    }
    queue_text_locked("vol " + std::to_string(volume) + "\r\n");
  } else if (command == "status") {
    // Counts from attach even when the telemetry sets a fixed uptime_sec, so the two figures can
    // differ.
    queue_text_locked("ok uptime=" + std::to_string(since_attach_ms() / 1000) +
                      "s load=" + std::to_string(config_.telemetry.cpu_load) + "%\r\n");
  } else {
    queue_text_locked("ERR unknown command: " + std::string(command) + "\r\n");
  }
}

// The board answers in input reports of 64 bytes: report ID 0x02, up to 63 bytes of text,
// zero padding.
void Board::queue_text_locked(std::string_view text) {
  // An answer of 100 bytes takes two reports, with 63 and 37 bytes of text. Readers are not woken
  // here; receive_output_locked() and push_text() do that afterwards.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  for (std::size_t index = 0; index < frame_count(bytes.size()); ++index) {
    const OutputFrame frame = output_frame(bytes, index);
    input_reports_.emplace_back(frame.begin(), frame.end());
  }
}

std::vector<std::uint8_t> Board::telemetry_report_locked() {
  // Each report built moves the figures one step, so drift follows the number of reads, not time.
  if (config_.telemetry.drift) drift_locked();
  const TelemetryConfig& t = config_.telemetry;
  // Starts zeroed, so bytes that no field covers read as 0.
  std::vector<std::uint8_t> report(kFeatureBufferSize, 0);
  report[0] = 0x4A;
  report[1] = 0x4C;
  const std::span<std::uint8_t> out(report);
  write_le(out, 4, t.cpu_clock_hz);
  report[8] = t.cpu_load;
  report[9] = t.task_id;
  write_le(out, 10, t.volume);
  write_le(out, 12, t.total_ram);
  write_le(out, 16, t.free_ram);
  write_le(out, 20, t.min_free_ram);
  write_le(out, 24, t.uptime_sec.value_or(static_cast<std::uint32_t>(since_attach_ms() / 1000)));
  // The name has four bytes and no terminator: "idle" fills them, "bt" leaves two zeros, and a
  // longer name is cut.
  std::copy_n(t.top_task.begin(), std::min<std::size_t>(t.top_task.size(), 4), report.begin() + 28);
  return report;
}

// Plausible wandering figures: a quiet load with a spike above 20 % now and then, free RAM
// moving by up to 1 KiB, the top task following the current task.
void Board::drift_locked() {
  static constexpr std::array<std::pair<std::uint8_t, const char*>, 4> kTasks = {
      {{1, "idle"}, {3, "dsp"}, {4, "bt"}, {6, "aud"}}};
  TelemetryConfig& t = config_.telemetry;
  // random_ is seeded from the telemetry's seed, so the order and number of rolls decide the whole
  // sequence; an added roll shifts the figures after it.
  auto roll = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  };
  // One step in twenty is a spike of 21 to 60 %.
  if (roll(0, 19) == 0) {
    t.cpu_load = static_cast<std::uint8_t>(roll(21, 60));
  } else {
    // A load above 18 is taken for a spike and the quiet load restarts around 8: after 45 the next
    // quiet value is 6 to 10.
    const int base = t.cpu_load > 18 ? 8 : t.cpu_load;
    t.cpu_load = static_cast<std::uint8_t>(std::clamp(base + roll(-2, 2), 2, 18));
  }
  const auto floor_ram = static_cast<std::int64_t>(t.total_ram / 8);
  // Signed 64-bit arithmetic, because a free_ram of 500 less 1024 would wrap in 32 unsigned bits
  // instead of being raised to the floor.
  const std::int64_t free_ram =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(t.free_ram) + roll(-1024, 1024), floor_ram,
                               static_cast<std::int64_t>(t.total_ram));
  t.free_ram = static_cast<std::uint32_t>(free_ram);
  // A low-water mark: it falls with free_ram and never rises again here.
  t.min_free_ram = std::min(t.min_free_ram, t.free_ram);
  if (roll(0, 3) == 0) {
    const auto& [task, name] = kTasks[static_cast<std::size_t>(roll(0, kTasks.size() - 1))];
    t.task_id = task;
    t.top_task = name;
  }
}

std::int64_t Board::since_attach_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - attached_at_)
      .count();
}

// ---- control -------------------------------------------------------------------------------

void Board::push_input_report(std::vector<std::uint8_t> report) {
  {
    std::lock_guard lock(mutex_);
    // Queued as given, with no check of ID or length.
    input_reports_.push_back(std::move(report));
  }
  input_ready_.notify_all();
}

void Board::push_text(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    queue_text_locked(text);
  }
  input_ready_.notify_all();
}

// Faults of one kind queue up and apply in the order injected. The wake-up lets a waiting read
// meet a new read fault at once.
void Board::inject(FaultKind kind, Fault fault) {
  // take_fault_locked() counts down before it compares with zero, so a fault starting at 0 would
  // pass zero and stay in the queue.
  if (fault.count == 0) return;
  {
    std::lock_guard lock(mutex_);
    faults_[fault_slot(kind)].push_back(std::move(fault));
  }
  input_ready_.notify_all();
}

void Board::clear_faults() {
  std::lock_guard lock(mutex_);
  for (auto& queue : faults_)
    queue.clear();
}

void Board::set_telemetry(TelemetryConfig telemetry) {
  std::lock_guard lock(mutex_);
  config_.telemetry = std::move(telemetry);
  // Restarts the drift sequence, so setting the same telemetry again repeats the same figures.
  random_.seed(config_.telemetry.seed);
}

TelemetryConfig Board::telemetry() const {
  std::lock_guard lock(mutex_);
  return config_.telemetry;
}

void Board::set_raw_feature_report(std::optional<std::vector<std::uint8_t>> bytes) {
  // nullopt returns to the telemetry built from the configuration.
  std::lock_guard lock(mutex_);
  raw_feature_report_ = std::move(bytes);
}

void Board::set_open_error(std::size_t interface_index, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  // An index past the last interface is ignored.
  if (interface_index < config_.interfaces.size()) {
    config_.interfaces[interface_index].open_error = std::move(message);
  }
}

std::vector<OutputReport> Board::output_reports(bool clear) {
  std::lock_guard lock(mutex_);
  std::vector<OutputReport> reports(output_.begin(), output_.end());
  // Cleared under the same lock as the copy, so a report written in between cannot be lost.
  if (clear) output_.clear();
  return reports;
}

Json Board::state() const {
  std::lock_guard lock(mutex_);
  Json json;
  json["id"] = id_;
  json["plugged"] = plugged_;
  json["hid_present"] = plugged_ && hid_running_;
  json["firmware_version"] = config_.firmware.version;
  json["queued_input_reports"] = input_reports_.size();
  json["output_reports"] = output_.size();
  json["raw_feature_report"] = raw_feature_report_.has_value();
  return json;
}

// The log of written reports and the injected faults stay; only the conversation is dropped.
void Board::bump_epoch_locked() {
  ++epoch_;
  // A board that leaves loses what it was saying and what it was told.
  input_reports_.clear();
  line_.clear();
  line_overflow_ = false;
}

void Board::set_change_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  change_hook_ = std::move(hook);
}

// Sets one of the board's presence flags. A face that goes away ends the handles opened on it
// (a new epoch) and wakes their readers; any change is told to the change hook.
void Board::set_presence(bool Board::*flag, bool present) {
  // Copied under the lock but called after it is released, so a hook that asks the board for its
  // state does not deadlock on mutex_.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Setting a flag to the value it has does nothing: handles stay open and the hook is not
    // called.
    if (this->*flag == present) return;
    this->*flag = present;
    if (!present) bump_epoch_locked();
    hook = change_hook_;
  }
  if (!present) input_ready_.notify_all();
  if (hook) hook();
}

void Board::unplug() {
  set_presence(&Board::plugged_, false);
}

void Board::replug() {
  // Sets only the plug flag: after hid_leave() the interfaces stay hidden until hid_return().
  set_presence(&Board::plugged_, true);
}

bool Board::plugged() const {
  std::lock_guard lock(mutex_);
  return plugged_;
}

void Board::hid_leave() {
  set_presence(&Board::hid_running_, false);
}

void Board::hid_return() {
  set_presence(&Board::hid_running_, true);
}

bool Board::hid_present() const {
  std::lock_guard lock(mutex_);
  return plugged_ && hid_running_;
}

void Board::set_firmware_version(std::string version) {
  std::lock_guard lock(mutex_);
  // The epoch does not change, so open handles stay valid and the next "version" line reports the
  // new text.
  config_.firmware.version = std::move(version);
}

std::string Board::firmware_version() const {
  std::lock_guard lock(mutex_);
  return config_.firmware.version;
}

}  // namespace veltra::sim
