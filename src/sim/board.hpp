#pragma once
// A simulated board: one device with an HID face (this file) and a USB face (usb_*.hpp).
//
// The HID face is what hidapi would see: the board's interfaces in enumeration, open handles,
// input reports from the firmware model, output reports to it, and the telemetry feature
// report. Fault injection makes reads, writes, feature reports and opens fail.
//
// Thread safety: every public method may be called from any thread at any time. The HID
// actor reads and writes through open handles while tests, `sim_…` commands and the board's
// USB face (running on blocking workers) change the board.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "hid/hid_api.hpp"
#include "sim/board_config.hpp"

namespace veltra::sim {

// The library messages of a vanished hidraw node.
inline constexpr const char* kGoneReadMessage =
    "hid_read_timeout: unexpected poll error (device disconnected)";
inline constexpr const char* kGoneWriteMessage = "No such device";

// A fault that makes the next `count` calls of one kind fail with `message` (nullopt: the
// library gives no message).
struct Fault {
  std::optional<std::string> message;
  std::uint32_t count = 1;
};

enum class FaultKind { Read, Write, Feature, Open };

struct OutputReport {
  std::int64_t time_ms;  // on the board's clock, since the board was attached
  std::vector<std::uint8_t> bytes;
};

// What an open handle holds: which interface, opened in which plug epoch.
struct HidHandleTicket {
  std::size_t interface_index = 0;
  std::uint64_t epoch = 0;
};

class Board {
 public:
  Board(BoardConfig config, std::shared_ptr<Clock> clock);

  const std::string& id() const { return id_; }
  BoardConfig config() const;

  // ---- the HID face as hidapi sees it (the sim's HidApi adapter calls these) --------------
  // The interfaces that enumeration lists now: none while the HID face is away.
  std::vector<HidDeviceRecord> enumerate() const;
  // Opens the interface whose path (bytes up to the first NUL) equals `path`; nullopt when the
  // board has no such interface present. The error is the library message.
  std::optional<Result<HidHandleTicket>> open(const std::string& path);
  Result<std::size_t> read(const HidHandleTicket& ticket, std::span<std::uint8_t> buffer,
                           int timeout_ms);
  Result<std::size_t> write(const HidHandleTicket& ticket, std::span<const std::uint8_t> report);
  Result<std::size_t> get_feature_report(const HidHandleTicket& ticket,
                                         std::span<std::uint8_t> buffer);

  // ---- control: tests, `sim_…` commands ---------------------------------------------------
  // Queues a raw input report (bytes as the board sends them; more than the reader's buffer
  // is cut, as hidraw does).
  void push_input_report(std::vector<std::uint8_t> report);
  // Queues the firmware's answer to a line of text, as input reports.
  void push_text(std::string_view text);
  void inject(FaultKind kind, Fault fault);
  void clear_faults();
  // Replaces the telemetry figures.
  void set_telemetry(TelemetryConfig telemetry);
  TelemetryConfig telemetry() const;
  // Makes every feature report return exactly these bytes; nullopt: back to the figures.
  void set_raw_feature_report(std::optional<std::vector<std::uint8_t>> bytes);
  void set_open_error(std::size_t interface_index, std::optional<std::string> message);
  // Output reports written so far (the last 10,000), optionally clearing the record.
  std::vector<OutputReport> output_reports(bool clear);
  Json state() const;

  // Called (with no lock held) after the board's HID face or its cable changed: unplug, replug,
  // hid_leave, hid_return. The world sets it when the board is attached.
  void set_change_hook(std::function<void()> hook);

  // The cable: unplugging takes both faces away, replugging brings back what was running.
  void unplug();
  void replug();
  bool plugged() const;

  // ---- for the board's USB face -----------------------------------------------------------
  // The HID interfaces leave (the board reboots into its download mode): they vanish from
  // enumeration, and reads and writes on handles opened before fail with the non-benign
  // messages of a vanished node. Handles never come back to life; the actor has to reopen.
  void hid_leave();
  // The HID interfaces come back (the board runs its firmware again) under new handles.
  void hid_return();
  // Whether the HID interfaces can be enumerated and opened now (plugged and running).
  bool hid_present() const;
  // What the firmware's `version` command answers, e.g. the running image's SHA-256 prefix.
  void set_firmware_version(std::string version);
  std::string firmware_version() const;

 private:
  bool alive_locked(const HidHandleTicket& ticket) const;
  void bump_epoch_locked();
  void set_presence(bool Board::*flag, bool present);
  std::optional<Result<std::size_t>> take_fault_locked(FaultKind kind);
  std::optional<Result<std::size_t>> try_read_locked(const HidHandleTicket& ticket,
                                                     std::span<std::uint8_t> buffer);
  bool read_ready_locked(const HidHandleTicket& ticket) const;
  void receive_output_locked(std::span<const std::uint8_t> report);
  void run_line_locked(std::string line);
  void queue_text_locked(std::string_view text);
  std::vector<std::uint8_t> telemetry_report_locked();
  void drift_locked();
  std::int64_t since_attach_ms() const;

  const std::string id_;
  const std::shared_ptr<Clock> clock_;
  const Clock::TimePoint attached_at_;

  mutable std::mutex mutex_;
  std::condition_variable input_ready_;
  BoardConfig config_;
  std::function<void()> change_hook_;
  bool plugged_ = true;
  bool hid_running_ = true;
  std::uint64_t epoch_ = 1;  // changes whenever the HID face goes away
  std::deque<std::vector<std::uint8_t>> input_reports_;
  std::string line_;            // text received since the last CR LF
  bool line_overflow_ = false;  // the current line outgrew the firmware's buffer
  Clock::TimePoint last_activity_;
  std::deque<Fault> faults_[4];
  std::optional<std::vector<std::uint8_t>> raw_feature_report_;
  std::deque<OutputReport> output_;
  std::mt19937 random_;
};

}  // namespace veltra::sim
