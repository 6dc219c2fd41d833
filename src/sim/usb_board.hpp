#pragma once
// The board's USB face. Running its firmware, the board is a USB device with a runtime
// vendor/product id and its HID interface; the reboot request makes it leave and, after a
// short delay, come back in the JieLi UBOOT download mode as a mass-storage device. There it
// parses every Command Block Wrapper, checks the CRC-16 of every framed block and runs the
// vendor commands over a NOR flash model (erase sets 0xFF, programming only clears bits,
// programming bytes that were not erased is recorded) and a RAM model for the loader. After
// CMD_RESET it boots the image from its flash and comes back running it.
//
// Faults can be injected per command (stall, time-out, wrong CSW, short replies, vanishing),
// per flash block, and on open, claim and descriptors (SimUsbDevice::set_failures).
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/boards.hpp"
#include "sim/usb_device.hpp"
#include "sim/usb_loader.hpp"

namespace veltra::sim {

struct SimUbootBoardConfig {
  std::uint16_t runtime_vendor_id = kSimulatedVendorId;
  std::uint16_t runtime_product_id = kSimulatedProductId;  // outside the UBOOT product ids
  std::string runtime_product = std::string(kDefaultProductString);
  // The serial number string of the running board's face; nullopt: it names none. In update
  // mode the board names none.
  std::optional<std::string> serial_number;
  std::uint16_t uboot_vendor_id = kSimulatedUbootVendorId;
  std::uint16_t uboot_product_id = kSimulatedUbootProductId;
  // The UBOOT product string; nullopt: reading it fails.
  std::optional<std::string> uboot_product = "UBOOT1.00";
  // Whether flash commands need the RAM loader running first (the ROM of a "UBOOT1.00" board
  // cannot program flash by itself). Defaults to whether the product string holds the marker.
  std::optional<bool> needs_loader;
  std::size_t flash_size = kSimulatedFlashCapacity;  // the simulated model's, from the board table
  std::uint32_t ram_base = 0x10000;
  std::uint32_t ram_size = 0x10000;
  // The loader that CMD_RUN_RAM expects at its address: its size, and its SHA-256 (hex) if
  // the board checks the content too.
  std::size_t loader_size = 29'696;
  std::optional<std::string> loader_sha256 = simulated_loader_sha256();
  // Packets the freshly started loader leaves on the IN endpoint (the host drains them).
  std::size_t loader_chatter_packets = 2;
  // The answer to CMD_QUERY_CHUNK_SIZE: the size big-endian in 16 bytes, or these raw bytes.
  std::uint32_t write_size = 4096;
  std::optional<std::vector<std::uint8_t>> write_size_reply;
  std::chrono::milliseconds reenumerate_delay{300};  // reboot request → UBOOT device
  std::chrono::milliseconds boot_delay{300};         // CMD_RESET → firmware running
  bool start_in_uboot = false;
};

enum class SimBoardState { Runtime, Leaving, Uboot, Booting, Gone };
std::string_view state_name(SimBoardState state);

// A fault on the next command(s) with one opcode.
struct SimCommandFault {
  enum class Kind {
    Stall,        // the endpoint of the data or status phase halts
    Timeout,      // the device stops answering until the next CBW
    WrongCswTag,  // the CSW carries the previous tag
    WrongCswSignature,
    ShortCsw,      // 12 bytes
    OversizedCsw,  // 20 bytes
    GarbageCsw,    // 13 bytes of noise
    CswStatus,     // the command fails with `status`
    ShortDataIn,   // the data-in reply has only `length` bytes
    Vanish,        // the device drops off the bus (NoDevice) and stays away
  };
  std::uint16_t opcode = 0;
  Kind kind = Kind::CswStatus;
  std::uint32_t times = 1;  // 0: every time
  std::uint8_t status = 1;
  std::size_t length = 0;
};

// One CBW the device received, and how it ended.
struct SimUsbCommandRecord {
  std::uint32_t tag = 0;
  std::uint16_t opcode = 0;
  std::array<std::uint8_t, 14> parameters{};
  std::uint32_t data_length = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 31> cbw{};
  std::size_t data_received = 0;
  std::optional<std::uint8_t> status;  // the CSW status sent; nullopt: no CSW
  std::string note;                    // a fault injected or found
};

// Something the device found wrong with what the host sent.
struct SimUsbFaultRecord {
  std::string kind;  // "unerased_write", "crc_error", "bad_cbw", …
  std::uint32_t address = 0;
  std::string detail;
};

// The board's other face, told when the firmware stops and when it runs again.
struct SimFirmwareHooks {
  std::function<void()> stopped;
  std::function<void(const std::string& image_sha256)> started;
  // Whether the board is plugged in at all; unplugged, neither face is on the bus.
  std::function<bool()> plugged;
  // A transition falls due after this delay (lets a caller with no USB traffic run it).
  std::function<void(std::chrono::milliseconds)> scheduled;
  // The board entered another state: it came onto the bus, left it, or changed its face.
  std::function<void()> changed;
};

class SimUbootBoard final : public SimUsbDevice {
 public:
  SimUbootBoard(SimUbootBoardConfig config, std::shared_ptr<Clock> clock);
  ~SimUbootBoard() override;

  void set_hooks(SimFirmwareHooks hooks);
  SimUbootBoardConfig config() const;
  // Changes the configuration; the flash keeps its contents unless its size changes.
  void configure(SimUbootBoardConfig config);

  SimBoardState state();
  // Forces a state: Runtime or Uboot at once (re-enumerating), Gone (off the bus).
  void set_state(SimBoardState state);
  // The SHA-256 (hex) of the image the firmware runs: the flash up to the end of the last
  // programming session; "factory" before any.
  std::string running_image();

  void inject(SimCommandFault fault);
  // CMD_WRITE_FLASH for block `block` (0-based count of accepted blocks) fails `times` times.
  void fail_flash_write(std::size_t block, std::uint32_t times);
  // The next reboot request makes the board leave and never come back as UBOOT.
  void stay_away_after_reboot(bool stay_away);
  void clear_faults();

  std::vector<std::uint8_t> flash(std::size_t offset, std::size_t length) const;
  // SHA-256 (hex) of the flash range; an error text for a range outside the flash.
  Result<std::string> flash_sha256(std::size_t offset, std::size_t length) const;
  std::vector<SimUsbCommandRecord> command_log() const;
  void clear_command_log();
  std::vector<SimUsbFaultRecord> fault_records() const;
  std::size_t unerased_writes() const;
  std::size_t crc_errors() const;
  bool loader_running() const;
  Json state_json();

 protected:
  std::optional<Presence> present_locked() override;
  Transfer bulk_write_locked(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                             unsigned timeout_ms) override;
  Transfer bulk_read_locked(std::uint8_t endpoint, std::span<std::uint8_t> data,
                            unsigned timeout_ms) override;
  UsbResult<std::size_t> control_locked(const SimControlRecord& request) override;
  UsbStatus clear_halt_locked(std::uint8_t endpoint) override;

 private:
  struct Pending;  // the command between its CBW and its data-out phase

  void advance_locked();
  void enter_locked(SimBoardState state);
  void rebuild_faces_locked();
  bool needs_loader_locked() const;
  Transfer handle_cbw_locked(std::span<const std::uint8_t> data);
  Transfer handle_data_out_locked(std::span<const std::uint8_t> data);
  std::optional<SimCommandFault> take_fault_locked(std::uint16_t opcode);
  // Runs a command whose phases are complete: the data-in reply and the CSW status.
  void execute_locked(SimUsbCommandRecord& record, std::span<const std::uint8_t> data,
                      const std::optional<SimCommandFault>& fault);
  std::uint8_t run_command_locked(SimUsbCommandRecord& record, std::span<const std::uint8_t> data,
                                  std::vector<std::uint8_t>& reply);
  std::uint8_t write_block_locked(SimUsbCommandRecord& record, std::span<const std::uint8_t> data,
                                  bool to_flash);
  std::uint8_t erase_locked(SimUsbCommandRecord& record, std::uint32_t size);
  std::uint8_t run_ram_locked(SimUsbCommandRecord& record);
  void queue_csw_locked(const SimUsbCommandRecord& record, std::uint8_t status,
                        const std::optional<SimCommandFault>& fault);
  void record_fault_locked(std::string kind, std::uint32_t address, std::string detail);
  std::string image_digest_locked() const;

  SimUbootBoardConfig config_;
  SimFirmwareHooks hooks_;
  SimBoardState state_;
  Clock::TimePoint due_{};  // when Leaving or Booting ends
  std::uint64_t epoch_ = 1;
  SimUsbFace runtime_face_;
  SimUsbFace uboot_face_;
  bool stay_away_ = false;

  // Bulk-Only Transport
  std::deque<std::vector<std::uint8_t>> in_queue_;
  bool in_halted_ = false;
  bool out_halted_ = false;
  bool unresponsive_ = false;
  std::unique_ptr<Pending> pending_;

  // memories
  std::vector<std::uint8_t> flash_;
  std::vector<bool> erased_;
  std::vector<std::uint8_t> ram_;
  std::vector<bool> ram_written_;
  bool loader_running_ = false;
  std::size_t session_end_ = 0;   // end of the last block programmed since entering UBOOT
  std::size_t flash_writes_ = 0;  // CMD_WRITE_FLASH blocks accepted since entering UBOOT
  std::string running_image_ = "factory";

  // faults and records
  std::vector<SimCommandFault> command_faults_;
  std::optional<std::pair<std::size_t, std::uint32_t>> flash_write_fault_;
  std::vector<SimUsbCommandRecord> log_;
  std::uint64_t log_generation_ = 0;  // bumped when the log is cleared
  std::vector<SimUsbFaultRecord> faults_found_;
  std::size_t unerased_writes_ = 0;
  std::size_t crc_errors_ = 0;
};

Result<SimUbootBoardConfig> parse_uboot_board_config(const Json& json,
                                                     SimUbootBoardConfig base = {});
Json to_json(const SimUbootBoardConfig& config);
Result<SimCommandFault> parse_command_fault(const Json& json);
Json to_json(const SimUsbCommandRecord& record);
Json to_json(const SimUsbFaultRecord& record);

// SHA-256 of bytes as lowercase hex.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace veltra::sim
