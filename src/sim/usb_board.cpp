/*
 * Simulates the USB side of a board as a state machine: running firmware, a timed departure, the
 * UBOOT download mode, a timed boot, or gone for good. A reboot control request starts the
 * departure; in download mode each bulk write is taken as a CBW or as the data of the command
 * before it, run against simulated RAM and flash, and answered through a queue that bulk reads
 * empty entry by entry. Timed steps happen lazily, when a call reaches advance_locked after the
 * due time. Methods ending in _locked expect mutex_ to be held, and most hooks are queued to run
 * after it is released. Injected faults bend single commands, while mistakes made by the host are
 * collected as fault records.
 */
#include "sim/usb_board.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/byte_order.hpp"
#include "sim/board_config.hpp"
#include "uboot/crc16.hpp"
#include "uboot/flash.hpp"
#include "uboot/text.hpp"
#include "uboot/transport.hpp"

namespace veltra::sim {

namespace {

// Bit 7 of an endpoint address marks the IN direction, so these are the two directions of endpoint
// number 1.
constexpr std::uint8_t kEndpointIn = 0x81;
constexpr std::uint8_t kEndpointOut = 0x01;
constexpr std::uint8_t kProductIndex = 2;
constexpr std::uint8_t kManufacturerIndex = 1;
constexpr std::uint8_t kSerialNumberIndex = 3;
constexpr std::size_t kChatterPacketSize = 64;

// The two signatures differ only in their last byte, so the wrong_csw_signature fault yields a CSW
// that is off by that one byte.
constexpr std::array<std::uint8_t, 4> kCbwSignature{0x55, 0x53, 0x42, 0x43};
constexpr std::array<std::uint8_t, 4> kCswSignature{0x55, 0x53, 0x42, 0x53};

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const auto bytes = le_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// What the board's flash held before anyone programmed it: an older firmware, never 0xFF.
std::uint8_t factory_byte(std::size_t offset) {
  // The 0x7F mask clears the top bit, which rules out 0xFF. Offset 0 gives 7 and offset 1 gives
  // 38. Without the shifted term the pattern would repeat every 128 bytes; with it, offset 512
  // gives 6 instead of 7.
  return static_cast<std::uint8_t>(((offset * 31 + 7) ^ (offset >> 9)) & 0x7F);
}

SimUsbDevice::Transfer ok(std::size_t transferred) {
  return {{UsbStatus{}, transferred}, std::chrono::milliseconds(0)};
}

// The wait travels back beside the error; the time-out paths pass the caller's whole time-out
// here, the other failures leave it at zero.
SimUsbDevice::Transfer failed(UsbError::Kind kind,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  return {{usb_fail(kind), 0}, wait};
}

// One table serves both directions: parse_command_fault looks up the kind by name, and fault_name
// gives the text noted in the command log.
constexpr std::pair<SimCommandFault::Kind, std::string_view> kFaultNames[] = {
    {SimCommandFault::Kind::Stall, "stall"},
    {SimCommandFault::Kind::Timeout, "timeout"},
    {SimCommandFault::Kind::WrongCswTag, "wrong_csw_tag"},
    {SimCommandFault::Kind::WrongCswSignature, "wrong_csw_signature"},
    {SimCommandFault::Kind::ShortCsw, "short_csw"},
    {SimCommandFault::Kind::OversizedCsw, "oversized_csw"},
    {SimCommandFault::Kind::GarbageCsw, "garbage_csw"},
    {SimCommandFault::Kind::CswStatus, "csw_status"},
    {SimCommandFault::Kind::ShortDataIn, "short_data_in"},
    {SimCommandFault::Kind::Vanish, "vanish"},
};

std::string_view fault_name(SimCommandFault::Kind kind) {
  for (auto [k, name] : kFaultNames) {
    if (k == kind) return name;
  }
  return "?";
}

}  // namespace

// The command between its CBW and its data-out phase.
struct SimUbootBoard::Pending {
  // Position of this command in log_, used to write the finished record back. It is valid only
  // while log_generation still matches, because clearing the log makes old positions point at
  // other commands.
  std::size_t log_index = 0;
  std::uint64_t log_generation = 0;
  // A copy, not a reference: the log may be cleared between the CBW and its data.
  SimUsbCommandRecord record;
  std::optional<SimCommandFault> fault;
};

// EVP_Digest sets length to the 32 bytes SHA-256 produces, and only that part of the larger buffer
// becomes text.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

std::string_view state_name(SimBoardState state) {
  switch (state) {
    case SimBoardState::Runtime:
      return "runtime";
    case SimBoardState::Leaving:
      return "leaving";
    case SimBoardState::Uboot:
      return "uboot";
    case SimBoardState::Booting:
      return "booting";
    case SimBoardState::Gone:
      return "gone";
  }
  return "?";
}

// The state is chosen from config_, since the parameter has already been moved from. The flash
// starts out full of factory bytes with no byte marked erased, so programming it without an erase
// first is noticed. RAM starts as zeros with no byte marked as written.
SimUbootBoard::SimUbootBoard(SimUbootBoardConfig config, std::shared_ptr<Clock> clock)
    : SimUsbDevice(std::move(clock)),
      config_(std::move(config)),
      state_(config_.start_in_uboot ? SimBoardState::Uboot : SimBoardState::Runtime),
      ram_(config_.ram_size, 0),
      ram_written_(config_.ram_size, false) {
  flash_.resize(config_.flash_size);
  for (std::size_t i = 0; i < flash_.size(); ++i)
    flash_[i] = factory_byte(i);
  erased_.assign(config_.flash_size, false);
  rebuild_faces_locked();
}

SimUbootBoard::~SimUbootBoard() = default;

// The plugged hook is called while mutex_ is held; scheduled, stopped, started and changed are
// queued until it is released.
void SimUbootBoard::set_hooks(SimFirmwareHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

SimUbootBoardConfig SimUbootBoard::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// Swaps the configuration on a live board. Flash content up to the smaller of the two sizes
// survives, and any added part gets factory bytes that count as not erased. RAM is wiped along
// with its written marks. The current state stays, so start_in_uboot has no effect here.
void SimUbootBoard::configure(SimUbootBoardConfig config) {
  std::lock_guard lock(mutex_);
  const std::size_t old_size = flash_.size();
  config_ = std::move(config);
  flash_.resize(config_.flash_size);
  // Starts at the old size so that bytes already programmed are kept; when the flash shrinks the
  // loop does not run.
  for (std::size_t i = old_size; i < flash_.size(); ++i)
    flash_[i] = factory_byte(i);
  erased_.resize(config_.flash_size, false);
  ram_.assign(config_.ram_size, 0);
  ram_written_.assign(config_.ram_size, false);
  rebuild_faces_locked();
  // The board re-enumerates with its new descriptors.
  ++epoch_;
  forget_claims_locked();
}

// Derives both sets of descriptors from config_. It has to run after every change of config_,
// because present_locked hands out pointers to these faces and does not look at the configuration.
void SimUbootBoard::rebuild_faces_locked() {
  runtime_face_ = {};
  // A string index of 0 in a USB device descriptor means there is no such string, so a board
  // without a serial number declares index 0.
  runtime_face_.descriptor = {config_.runtime_vendor_id, config_.runtime_product_id,
                              kManufacturerIndex, kProductIndex,
                              config_.serial_number ? kSerialNumberIndex : std::uint8_t{0}};
  runtime_face_.strings[kManufacturerIndex] = std::string("Veltra Audio");
  runtime_face_.strings[kProductIndex] = config_.runtime_product;
  if (config_.serial_number) runtime_face_.strings[kSerialNumberIndex] = config_.serial_number;
  runtime_face_.config.interfaces.push_back(
      {{{0,
         0,
         kUsbClassHid,
         {{0x81, kUsbTransferTypeInterrupt}, {0x02, kUsbTransferTypeInterrupt}}}}});

  uboot_face_ = {};
  // Two kinds of missing product name are told apart. An empty text removes the index from the
  // descriptor; null keeps the index but stores no text behind it.
  const bool no_product = config_.uboot_product && config_.uboot_product->empty();
  uboot_face_.descriptor = {config_.uboot_vendor_id, config_.uboot_product_id, 0,
                            static_cast<std::uint8_t>(no_product ? 0 : kProductIndex), 0};
  if (!no_product) uboot_face_.strings[kProductIndex] = config_.uboot_product;
  uboot_face_.config.interfaces.push_back(
      {{{0,
         0,
         kUsbClassMassStorage,
         {{kEndpointIn, kUsbTransferTypeBulk}, {kEndpointOut, kUsbTransferTypeBulk}}}}});
}

bool SimUbootBoard::needs_loader_locked() const {
  // An explicit setting wins. Otherwise the product name decides: a name containing the loader
  // marker means a loader is needed, and a null name means it is not.
  if (config_.needs_loader) return *config_.needs_loader;
  return config_.uboot_product &&
         config_.uboot_product->find(UBOOT_LOADER_MARKER) != std::string::npos;
}

// ---- states ---------------------------------------------------------------------------------

void SimUbootBoard::advance_locked() {
  // Only the two timed states move on by themselves; the other three last until a request, a
  // command, a fault or set_state changes them.
  if (state_ != SimBoardState::Leaving && state_ != SimBoardState::Booting) return;
  // The step is taken at due_ itself, not just after it. One call makes at most one step, and both
  // targets, Uboot and Runtime, are untimed.
  if (clock().now() < due_) return;
  enter_locked(state_ == SimBoardState::Leaving ? SimBoardState::Uboot : SimBoardState::Runtime);
}

// The single place where state_ changes after construction. Whatever belonged to the old presence
// on the bus goes with it: claims, queued replies, halted pipes, and a command still waiting for
// its data. Flash content, the log and the fault records stay.
void SimUbootBoard::enter_locked(SimBoardState state) {
  const SimBoardState previous = state_;
  state_ = state;
  // A new number for each entry, even into the same state, lets a Presence handed out earlier be
  // told from the current one.
  ++epoch_;
  forget_claims_locked();
  in_queue_.clear();
  in_halted_ = out_halted_ = unresponsive_ = false;
  pending_.reset();

  std::chrono::milliseconds delay{0};
  if (state == SimBoardState::Leaving) delay = config_.reenumerate_delay;
  if (state == SimBoardState::Booting) delay = config_.boot_delay;
  if (state == SimBoardState::Leaving || state == SimBoardState::Booting) {
    // The delay counts from now. Since nothing here runs a timer, the scheduled hook passes the
    // delay on so that its owner can come back when the step is due.
    due_ = clock().now() + delay;
    if (hooks_.scheduled) notify_after_unlock([hook = hooks_.scheduled, delay] { hook(delay); });
  }
  // Each download session starts afresh. The RAM bytes stay, but without their written marks the
  // loader has to be sent again in full before it can run. The flash and its erased marks carry
  // over.
  if (state == SimBoardState::Uboot) {
    loader_running_ = false;
    std::fill(ram_written_.begin(), ram_written_.end(), false);
    session_end_ = 0;
    flash_writes_ = 0;
  }
  // Fires only on the way out of Runtime, so going from Leaving to Uboot does not report a second
  // stop. Entering Runtime from Runtime fires neither stopped nor started.
  if (previous == SimBoardState::Runtime && state != SimBoardState::Runtime && hooks_.stopped) {
    notify_after_unlock(hooks_.stopped);
  }
  if (state == SimBoardState::Runtime && previous != SimBoardState::Runtime && hooks_.started) {
    // The image name is copied into the closure because the hook runs later, without the lock that
    // guards running_image_.
    notify_after_unlock([hook = hooks_.started, image = running_image_] { hook(image); });
  }
  if (hooks_.changed) notify_after_unlock(hooks_.changed);
}

std::optional<SimUsbDevice::Presence> SimUbootBoard::present_locked() {
  advance_locked();
  // Checked after the time step, so a board that is unplugged still moves from Leaving to Uboot or
  // from Booting to Runtime.
  if (hooks_.plugged && !hooks_.plugged()) return std::nullopt;
  if (state_ == SimBoardState::Runtime) return Presence{epoch_, &runtime_face_};
  if (state_ == SimBoardState::Uboot) return Presence{epoch_, &uboot_face_};
  // While leaving, booting or gone, the board is not on the bus at all.
  return std::nullopt;
}

SimBoardState SimUbootBoard::state() {
  SimBoardState state;
  {
    std::lock_guard lock(mutex_);
    advance_locked();
    state = state_;
  }
  // Asking for the state can itself complete a due step and queue hooks, so they are run here once
  // the lock is released.
  run_notifications();
  return state;
}

void SimUbootBoard::set_state(SimBoardState state) {
  {
    std::lock_guard lock(mutex_);
    // The timed states cannot be forced from outside; a request for one is ignored.
    if (state == SimBoardState::Leaving || state == SimBoardState::Booting) return;
    enter_locked(state);
  }
  run_notifications();
}

std::string SimUbootBoard::running_image() {
  std::lock_guard lock(mutex_);
  advance_locked();
  return running_image_;
}

// ---- faults ---------------------------------------------------------------------------------

void SimUbootBoard::inject(SimCommandFault fault) {
  // Faults wait in order of injection, and a command takes the first one with its opcode, so
  // several for one opcode apply one after another.
  std::lock_guard lock(mutex_);
  command_faults_.push_back(fault);
}

// The block is counted from 0 over the successful flash writes of the download session. With block
// 2 and times 1, the third write fails once; the count does not advance on a failure, so the
// resent block is tried at index 2 again and gets through. A new call replaces the previous
// setting.
void SimUbootBoard::fail_flash_write(std::size_t block, std::uint32_t times) {
  std::lock_guard lock(mutex_);
  flash_write_fault_ = std::pair(block, times);
}

void SimUbootBoard::stay_away_after_reboot(bool stay_away) {
  std::lock_guard lock(mutex_);
  // Looked at only when a reboot request arrives; the board then goes to Gone instead of Leaving.
  // A reset command from download mode is not affected.
  stay_away_ = stay_away;
}

// Forgets the planned faults as well as the mistakes found so far and their counters. It does not
// undo what a fault already did: a halted pipe stays halted and a board that is gone stays gone.
void SimUbootBoard::clear_faults() {
  std::lock_guard lock(mutex_);
  command_faults_.clear();
  flash_write_fault_.reset();
  stay_away_ = false;
  faults_found_.clear();
  unerased_writes_ = 0;
  crc_errors_ = 0;
}

std::optional<SimCommandFault> SimUbootBoard::take_fault_locked(std::uint16_t opcode) {
  for (auto it = command_faults_.begin(); it != command_faults_.end(); ++it) {
    if (it->opcode != opcode) continue;
    SimCommandFault fault = *it;
    // With times 2, the first match leaves 1 and the second removes the entry. A fault with times
    // 0 meets neither branch and applies to each matching command until clear_faults.
    if (it->times == 1) {
      command_faults_.erase(it);
    } else if (it->times > 1) {
      --it->times;
    }
    return fault;
  }
  return std::nullopt;
}

void SimUbootBoard::record_fault_locked(std::string kind, std::uint32_t address,
                                        std::string detail) {
  // Collects what the host did wrong, as seen by the board; injected faults are noted in the
  // command's log record instead.
  faults_found_.push_back({std::move(kind), address, std::move(detail)});
}

// ---- reboot request -------------------------------------------------------------------------

UsbResult<std::size_t> SimUbootBoard::control_locked(const SimControlRecord& request) {
  // All four fields must match. Any other request, or this one outside Runtime, is refused with a
  // Pipe error, the way a stalled request appears to a host.
  const bool reboot = request.request_type == 0x83 && request.request == 0x00 &&
                      request.value == 0x00FC && request.index == 0x00FE;
  if (state_ != SimBoardState::Runtime || !reboot) return usb_fail(UsbError::Kind::Pipe);
  // The board leaves the bus at once, but the request itself still succeeds with zero bytes.
  enter_locked(stay_away_ ? SimBoardState::Gone : SimBoardState::Leaving);
  return std::size_t{0};
}

// ---- Bulk-Only Transport --------------------------------------------------------------------

SimUsbDevice::Transfer SimUbootBoard::bulk_write_locked(std::uint8_t endpoint,
                                                        std::span<const std::uint8_t> data,
                                                        unsigned timeout_ms) {
  if (state_ != SimBoardState::Uboot) return failed(UsbError::Kind::Pipe);
  if (endpoint != kEndpointOut) return failed(UsbError::Kind::NotFound);
  if (out_halted_) return failed(UsbError::Kind::Pipe);
  const bool looks_like_cbw = data.size() == kCbwLength &&
                              std::equal(kCbwSignature.begin(), kCbwSignature.end(), data.begin());
  // After a timeout fault the board ignores everything except a fresh CBW. Such a CBW wakes it and
  // is handled as usual; other writes use up their whole time-out.
  if (unresponsive_ && !looks_like_cbw) {
    return failed(UsbError::Kind::Timeout, std::chrono::milliseconds(timeout_ms));
  }
  unresponsive_ = false;
  // While a command waits for its data, the next write is taken as that data whatever it contains,
  // even if it starts like a CBW.
  if (pending_) return handle_data_out_locked(data);
  return handle_cbw_locked(data);
}

SimUsbDevice::Transfer SimUbootBoard::handle_cbw_locked(std::span<const std::uint8_t> data) {
  if (data.size() != kCbwLength ||
      !std::equal(kCbwSignature.begin(), kCbwSignature.end(), data.begin())) {
    // A device that cannot make sense of a CBW halts both pipes until the host recovers.
    record_fault_locked(
        "bad_cbw", 0,
        "a CBW of " + std::to_string(data.size()) + " bytes without the USBC signature");
    // The write still counts as transferred; the trouble shows on the following transfers, which
    // fail with Pipe until clear_halt_locked has been called for each endpoint.
    in_halted_ = out_halted_ = true;
    return ok(data.size());
  }
  SimUsbCommandRecord record;
  std::copy(data.begin(), data.end(), record.cbw.begin());
  // Tag and data length are little-endian, but the opcode in the command block is big-endian:
  // bytes 0x12 0x34 at offset 15 read as 0x1234. The command's own parameters follow from offset
  // 17.
  record.tag = read_le<std::uint32_t>(data, 4);
  record.data_length = read_le<std::uint32_t>(data, 8);
  record.flags = data[12];
  record.opcode = read_be<std::uint16_t>(data, 15);
  std::copy(data.begin() + 17, data.end(), record.parameters.begin());
  // A wrong LUN or block length is only recorded; the command still runs.
  if (data[13] != 0 || data[14] != 16) {
    record_fault_locked(
        "bad_cbw", 0,
        "LUN " + std::to_string(data[13]) + ", block length " + std::to_string(data[14]));
  }
  // Taken before the record is logged, so that the log entry already carries the fault's name.
  auto fault = take_fault_locked(record.opcode);
  if (fault) record.note = std::string(fault_name(fault->kind));
  // Bit 7 of the flags means data flows to the host. With a length of 0 there is no data phase,
  // whatever the flag says.
  const bool data_out = !(record.flags & 0x80) && record.data_length > 0;
  log_.push_back(record);

  // The command is already in the log, so it can still be inspected after the board has
  // disappeared.
  if (fault && fault->kind == SimCommandFault::Kind::Vanish) {
    enter_locked(SimBoardState::Gone);
    return failed(UsbError::Kind::NoDevice);
  }
  // Halts the pipe the host will use next: OUT if it is about to send data, otherwise IN, where it
  // would read data or the CSW. The command is not carried out.
  if (fault && fault->kind == SimCommandFault::Kind::Stall) {
    (data_out ? out_halted_ : in_halted_) = true;
    return ok(data.size());
  }
  if (fault && fault->kind == SimCommandFault::Kind::Timeout) {
    // The CBW is accepted but no reply is queued, so the host notices only when its next transfer
    // runs out of time.
    unresponsive_ = true;
    return ok(data.size());
  }
  if (data_out) {
    // Nothing is executed until the data arrives; the fault is carried along because it has
    // already been taken from the list.
    pending_ = std::make_unique<Pending>(Pending{log_.size() - 1, log_generation_, record, fault});
    return ok(data.size());
  }
  execute_locked(log_.back(), {}, fault);
  return ok(data.size());
}

SimUsbDevice::Transfer SimUbootBoard::handle_data_out_locked(std::span<const std::uint8_t> data) {
  // Moving it out leaves pending_ empty, so the next write is read as a CBW. It also keeps the
  // record alive if the command changes the state, which resets pending_.
  auto pending = std::move(pending_);
  pending->record.data_received = data.size();
  execute_locked(pending->record, data, pending->fault);
  // The entry is updated only if the log was not cleared meanwhile; otherwise the index could hit
  // a newer command's entry or lie past the end.
  if (pending->log_generation == log_generation_ && pending->log_index < log_.size()) {
    log_[pending->log_index] = pending->record;
  }
  return ok(data.size());
}

void SimUbootBoard::execute_locked(SimUsbCommandRecord& record, std::span<const std::uint8_t> data,
                                   const std::optional<SimCommandFault>& fault) {
  std::vector<std::uint8_t> reply;
  // This fault replaces the command: RAM, flash and state stay as they were, and the host just
  // sees the chosen status.
  const bool failed_by_fault = fault && fault->kind == SimCommandFault::Kind::CswStatus;
  const std::uint8_t status =
      failed_by_fault ? fault->status : run_command_locked(record, data, reply);
  // No CSW follows a reset, since the device is off the bus by then. The record's status stays
  // unset, which shows as null in JSON.
  if (state_ != SimBoardState::Uboot) return;  // the command restarted the board
  const bool data_in = (record.flags & 0x80) && record.data_length > 0;
  if (data_in) {
    // A failing command still fills the data phase the host asked for, with zeros.
    if (reply.empty()) reply.assign(record.data_length, 0);
    // The host's length is an upper limit: a 16-byte reply is cut to 8 when 8 were asked for, and
    // stays 16 when 64 were.
    if (reply.size() > record.data_length) reply.resize(record.data_length);
    if (fault && fault->kind == SimCommandFault::Kind::ShortDataIn) {
      // The minimum keeps the fault from lengthening a reply that is already shorter.
      reply.resize(std::min(reply.size(), fault->length));
    }
    in_queue_.push_back(std::move(reply));
  }
  // Queued behind the data because a Bulk-Only host reads the data phase first and the CSW after
  // it.
  queue_csw_locked(record, status, fault);
  record.status = status;
  // The started loader's text goes behind the CSW. The host therefore reads a normal status and
  // then meets these 64-byte packets ahead of the next command's reply, unless it drains them
  // first.
  if (record.opcode == CMD_RUN_RAM && status == 0) {
    static constexpr std::string_view kChatter = "JL loader up\r\n";
    for (std::size_t i = 0; i < config_.loader_chatter_packets; ++i) {
      std::vector<std::uint8_t> packet(kChatterPacketSize, 0);
      std::copy(kChatter.begin(), kChatter.end(), packet.begin());
      in_queue_.push_back(std::move(packet));
    }
  }
}

void SimUbootBoard::queue_csw_locked(const SimUsbCommandRecord& record, std::uint8_t status,
                                     const std::optional<SimCommandFault>& fault) {
  using Kind = SimCommandFault::Kind;
  // Without a fault this falls back to a kind that changes nothing in this method; the status
  // itself is passed in by the caller.
  const Kind kind = fault ? fault->kind : Kind::CswStatus;
  std::vector<std::uint8_t> csw(kCswSignature.begin(), kCswSignature.end());
  if (fault && kind == Kind::WrongCswSignature)
    std::copy(kCbwSignature.begin(), kCbwSignature.end(), csw.begin());
  // One less than the expected tag, so it cannot match; tag 0 wraps to 0xFFFFFFFF.
  append_le32(csw, fault && kind == Kind::WrongCswTag ? record.tag - 1 : record.tag);
  append_le32(csw, 0);  // residue
  // The status is the last of 13 bytes. A short CSW of 12 therefore loses exactly the status, and
  // an oversized one gains 7 zero bytes.
  csw.push_back(status);
  if (fault && kind == Kind::ShortCsw) csw.resize(12);
  if (fault && kind == Kind::OversizedCsw) csw.resize(20, 0);
  // Garbage keeps the correct length of 13 bytes, so only a check of the content reveals it.
  if (fault && kind == Kind::GarbageCsw) std::fill(csw.begin(), csw.end(), 0xA5);
  in_queue_.push_back(std::move(csw));
}

std::uint8_t SimUbootBoard::run_command_locked(SimUsbCommandRecord& record,
                                               std::span<const std::uint8_t> data,
                                               std::vector<std::uint8_t>& reply) {
  // The data direction is checked per command before any effect. On a mismatch the lambda records
  // the fault and the command ends with status 1, leaving memory untouched.
  const bool data_in = (record.flags & 0x80) && record.data_length > 0;
  const bool data_out = !(record.flags & 0x80) && record.data_length > 0;
  auto direction_fault = [&](std::string_view expected) -> std::uint8_t {
    record_fault_locked("direction_mismatch", 0,
                        hex_text(record.opcode, 4) + " expects " + std::string(expected));
    return 1;
  };
  switch (record.opcode) {
    case CMD_WRITE_RAM:
    case CMD_WRITE_FLASH:
      if (!data_out) return direction_fault("a data-out phase");
      return write_block_locked(record, data, record.opcode == CMD_WRITE_FLASH);
    case CMD_RUN_RAM:
      if (record.data_length != 0) return direction_fault("no data phase");
      return run_ram_locked(record);
    case CMD_QUERY_CHUNK_SIZE: {
      if (!data_in) return direction_fault("a data-in phase");
      // A configured reply is sent as it is, to imitate boards that answer differently. Otherwise
      // the reply is 16 bytes that begin with the write size in big-endian order.
      if (config_.write_size_reply) {
        reply = *config_.write_size_reply;
      } else {
        reply.assign(16, 0);
        write_be(std::span(reply), 0, config_.write_size);
      }
      return 0;
    }
    case CMD_ERASE_BLOCK:
    case CMD_ERASE_SECTOR:
      if (!data_in) return direction_fault("a data-in phase");
      // Filled before the erase is tried, so a refused erase has the same 16-byte data phase as a
      // successful one and differs only in its status.
      reply.assign(16, 0);
      return erase_locked(record, record.opcode == CMD_ERASE_BLOCK ? 65'536 : 4096);
    case CMD_RESET:
      // The programmed flash becomes the running image at reset. The started hook receives this
      // digest once the boot delay is over and the board enters Runtime.
      running_image_ = image_digest_locked();
      enter_locked(SimBoardState::Booting);
      return 0;
    default:
      record_fault_locked("unknown_command", 0, hex_text(record.opcode, 4));
      return 1;
  }
}

std::uint8_t SimUbootBoard::write_block_locked(SimUsbCommandRecord& record,
                                               std::span<const std::uint8_t> data, bool to_flash) {
  const auto& p = record.parameters;
  // Address and length are big-endian, while the CRC at offset 7 is little-endian.
  const auto address = read_be<std::uint32_t>(p, 0);
  const auto length = read_be<std::uint16_t>(p, 4);
  const auto crc = read_le<std::uint16_t>(p, 7);
  // The header holds only 16 bits of the length, so a block of 65,536 bytes carries 0 there. The
  // CBW's length must match the received bytes exactly.
  if (data.size() != record.data_length || length != (data.size() & 0xFFFF)) {
    record_fault_locked("length_mismatch", address,
                        "CBW " + std::to_string(record.data_length) + ", block header " +
                            std::to_string(length) + ", received " + std::to_string(data.size()));
    return 1;
  }
  // Checked before anything is stored, so a damaged block changes neither RAM nor flash and can
  // simply be sent again.
  if (crc16_xmodem(data) != crc) {
    ++crc_errors_;
    record_fault_locked(
        "crc_error", address,
        "block CRC " + hex_text(crc, 4) + ", data " + hex_text(crc16_xmodem(data), 4));
    return 1;
  }
  if (!to_flash) {
    // The first test keeps the unsigned subtraction from wrapping. With a base of 0x1000 and 0x100
    // bytes of RAM, 16 bytes at 0x10F0 just fit, and at 0x10F1 they do not.
    if (address < config_.ram_base || address - config_.ram_base + data.size() > ram_.size()) {
      record_fault_locked("out_of_range", address, "RAM write outside the RAM");
      return 1;
    }
    const std::size_t at = address - config_.ram_base;
    std::copy(data.begin(), data.end(), ram_.begin() + static_cast<std::ptrdiff_t>(at));
    // Marks the bytes that really arrived; run_ram_locked relies on this, as a missing block could
    // not be told from zeros by content.
    std::fill_n(ram_written_.begin() + static_cast<std::ptrdiff_t>(at), data.size(), true);
    return 0;
  }
  // Applies to flash only: RAM writes must work before the loader runs, because they are how it
  // gets there.
  if (needs_loader_locked() && !loader_running_) {
    record_fault_locked("loader_not_running", address, "flash write before the loader runs");
    return 1;
  }
  // Returns before flash_writes_ advances, so the resent block meets the same index until the
  // remaining failures are used up.
  if (flash_write_fault_ && flash_write_fault_->first == flash_writes_ &&
      flash_write_fault_->second > 0) {
    --flash_write_fault_->second;
    record.note = "flash_write";
    return 1;
  }
  // Widened to size_t before adding, so an address near the top of the 32-bit range cannot wrap
  // round into the flash where size_t is 64 bits.
  if (std::size_t{address} + data.size() > flash_.size()) {
    record_fault_locked("out_of_range", address, "flash write past the end of the flash");
    return 1;
  }
  bool unerased = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t at = address + i;
    // The mark is tested and then cleared per byte, so a second write to the same place counts as
    // unerased even if the first wrote 0xFF. Writing 0x0F over 0x3C leaves 0x0C; over an erased
    // 0xFF it stores 0x0F.
    if (!erased_[at]) unerased = true;
    flash_[at] &= data[i];  // programming can only clear bits
    erased_[at] = false;
  }
  // Recorded once per block, however many bytes were affected. The host still gets status 0, so it
  // learns of the spoiled data only by checking the content.
  if (unerased) {
    ++unerased_writes_;
    record_fault_locked("unerased_write", address, "programmed bytes that were not erased");
  }
  // The furthest end written in this session, whatever the order of the blocks; it later decides
  // how much flash the image digest covers.
  session_end_ = std::max(session_end_, std::size_t{address} + data.size());
  ++flash_writes_;
  return 0;
}

std::uint8_t SimUbootBoard::erase_locked(SimUsbCommandRecord& record, std::uint32_t size) {
  const auto offset = read_be<std::uint32_t>(record.parameters);
  if (needs_loader_locked() && !loader_running_) {
    record_fault_locked("loader_not_running", offset, "erase before the loader runs");
    return 1;
  }
  // The offset must be a multiple of the erase size: 0x1000 is fine for a 4096-byte sector but
  // refused for a 65,536-byte block.
  if (offset % size != 0) {
    record_fault_locked("unaligned_erase", offset, "erase of " + std::to_string(size) + " bytes");
    return 1;
  }
  if (std::size_t{offset} + size > flash_.size()) {
    record_fault_locked("out_of_range", offset, "erase past the end of the flash");
    return 1;
  }
  std::fill_n(flash_.begin() + offset, size, 0xFF);
  // These marks let the next write to each byte pass without an unerased_write record.
  std::fill_n(erased_.begin() + offset, size, true);
  return 0;
}

std::uint8_t SimUbootBoard::run_ram_locked(SimUsbCommandRecord& record) {
  const auto address = read_be<std::uint32_t>(record.parameters);
  // Requires the whole loader to lie inside the RAM. The checks below depend on it, as they index
  // RAM and its marks from this address without testing again.
  const bool in_ram = address >= config_.ram_base &&
                      address - config_.ram_base + config_.loader_size <= ram_.size();
  if (!in_ram || record.parameters[4] != 0x00 || record.parameters[5] != 0x81) {
    record_fault_locked("bad_run_ram", address, "no loader can start there");
    return 1;
  }
  const auto first = ram_written_.begin() + (address - config_.ram_base);
  // One gap is enough to refuse the start, even if the RAM there happens to hold the right bytes
  // from an earlier session.
  if (!std::all_of(first, first + static_cast<std::ptrdiff_t>(config_.loader_size),
                   [](bool written) { return written; })) {
    record_fault_locked("loader_incomplete", address, "parts of the loader never arrived");
    return 1;
  }
  // Without a configured digest, any program of the right size is accepted.
  if (config_.loader_sha256) {
    auto loader = std::span(ram_).subspan(address - config_.ram_base, config_.loader_size);
    if (sha256_hex(loader) != *config_.loader_sha256) {
      record_fault_locked("loader_mismatch", address, "the loader is not the expected program");
      return 1;
    }
  }
  // Stays set until the board next enters download mode; until then erases and flash writes are
  // allowed.
  loader_running_ = true;
  return 0;
}

SimUsbDevice::Transfer SimUbootBoard::bulk_read_locked(std::uint8_t endpoint,
                                                       std::span<std::uint8_t> data,
                                                       unsigned timeout_ms) {
  if (state_ != SimBoardState::Uboot) return failed(UsbError::Kind::Pipe);
  if (endpoint != kEndpointIn) return failed(UsbError::Kind::NotFound);
  if (in_halted_) return failed(UsbError::Kind::Pipe);
  // With nothing to send, the read fails only after the caller's whole time-out.
  if (in_queue_.empty()) {
    return failed(UsbError::Kind::Timeout, std::chrono::milliseconds(timeout_ms));
  }
  auto packet = std::move(in_queue_.front());
  in_queue_.pop_front();
  // Each queue entry is one transfer and is not split over several reads. It has already left the
  // queue here, so one that is too large for the buffer is lost.
  if (packet.size() > data.size()) return failed(UsbError::Kind::Overflow);
  std::copy(packet.begin(), packet.end(), data.begin());
  return ok(packet.size());
}

// Only lifts the halt. Queued replies and a command waiting for its data remain, and an unknown
// endpoint is accepted without effect.
UsbStatus SimUbootBoard::clear_halt_locked(std::uint8_t endpoint) {
  if (endpoint == kEndpointIn) in_halted_ = false;
  if (endpoint == kEndpointOut) out_halted_ = false;
  return {};
}

// ---- inspection -----------------------------------------------------------------------------

std::string SimUbootBoard::image_digest_locked() const {
  // With no flash write in this session the running image keeps its name. Otherwise the digest
  // runs from offset 0 to the furthest written byte, including any bytes below it that were not
  // written this time.
  if (session_end_ == 0) return running_image_;
  return sha256_hex(std::span(flash_).first(session_end_));
}

std::vector<std::uint8_t> SimUbootBoard::flash(std::size_t offset, std::size_t length) const {
  std::lock_guard lock(mutex_);
  if (offset >= flash_.size()) return {};
  // Ranges are clipped, not refused: 20 bytes from offset 90 of a 100-byte flash return 10.
  length = std::min(length, flash_.size() - offset);
  return {flash_.begin() + static_cast<std::ptrdiff_t>(offset),
          flash_.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

Result<std::string> SimUbootBoard::flash_sha256(std::size_t offset, std::size_t length) const {
  std::lock_guard lock(mutex_);
  // Unlike flash(), this refuses a range that does not fit, since a digest of a clipped range
  // would mislead. Subtracting instead of adding avoids overflow with a huge length.
  if (offset > flash_.size() || length > flash_.size() - offset) {
    return fail("range outside the flash of " + std::to_string(flash_.size()) + " bytes");
  }
  return sha256_hex(std::span(flash_).subspan(offset, length));
}

std::vector<SimUsbCommandRecord> SimUbootBoard::command_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void SimUbootBoard::clear_command_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  // Tells a command still waiting for its data that its stored log index is no longer valid.
  ++log_generation_;
}

std::vector<SimUsbFaultRecord> SimUbootBoard::fault_records() const {
  std::lock_guard lock(mutex_);
  return faults_found_;
}

std::size_t SimUbootBoard::unerased_writes() const {
  std::lock_guard lock(mutex_);
  return unerased_writes_;
}

std::size_t SimUbootBoard::crc_errors() const {
  std::lock_guard lock(mutex_);
  return crc_errors_;
}

bool SimUbootBoard::loader_running() const {
  std::lock_guard lock(mutex_);
  return loader_running_;
}

Json SimUbootBoard::state_json() {
  Json json = Json::object();
  {
    std::lock_guard lock(mutex_);
    advance_locked();
    // The ids follow the state alone, without asking the plugged hook, and are null while the
    // board is between two faces or gone.
    const SimUsbFace* face = state_ == SimBoardState::Runtime ? &runtime_face_
                             : state_ == SimBoardState::Uboot ? &uboot_face_
                                                              : nullptr;
    json["state"] = std::string(state_name(state_));
    json["vendor_id"] = face ? Json(face->descriptor.vendor_id) : Json(nullptr);
    json["product_id"] = face ? Json(face->descriptor.product_id) : Json(nullptr);
    json["running_image"] = running_image_;
    json["loader_running"] = loader_running_;
    json["flash_size"] = flash_.size();
    json["unerased_writes"] = unerased_writes_;
    json["crc_errors"] = crc_errors_;
    json["commands"] = log_.size();
  }
  // Hooks queued by the time step run after the lock is released. The usage figures are merged in
  // last, and would replace a key of the same name.
  run_notifications();
  auto usage = usage_json();
  for (auto& [key, value] : usage.items())
    json[key] = value;
  return json;
}

// ---- JSON -----------------------------------------------------------------------------------

namespace {

template <typename T>
Status read_number(const Json& json, const char* key, T& field) {
  // A missing key is no error and leaves the field as it was, which is how defaults survive.
  // Negative numbers, fractions and text are refused.
  auto it = json.find(key);
  if (it == json.end()) return {};
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return fail(std::string(key) + ": expected a non-negative number");
  }
  field = static_cast<T>(it->get<std::uint64_t>());
  return {};
}

Status read_optional_text(const Json& json, const char* key, std::optional<std::string>& field) {
  // Three outcomes: a missing key keeps the old value, null clears it, and a string replaces it.
  auto it = json.find(key);
  if (it == json.end()) return {};
  if (it->is_null()) {
    field.reset();
  } else if (it->is_string()) {
    field = it->get<std::string>();
  } else {
    return fail(std::string(key) + ": expected a string or null");
  }
  return {};
}

}  // namespace

// Applies the JSON on top of base, so keys that are not given keep base's values. It works on its
// own copy, and a failure returns only the error, not a half-changed configuration.
Result<SimUbootBoardConfig> parse_uboot_board_config(const Json& json, SimUbootBoardConfig base) {
  if (!json.is_object()) return fail("the USB face must be described by a JSON object");
  static const std::set<std::string> kKeys = {"runtime_vendor_id",
                                              "runtime_product_id",
                                              "runtime_product",
                                              "serial_number",
                                              "uboot_vendor_id",
                                              "uboot_product_id",
                                              "uboot_product",
                                              "needs_loader",
                                              "flash_size",
                                              "ram_base",
                                              "ram_size",
                                              "loader_size",
                                              "loader_sha256",
                                              "loader_chatter_packets",
                                              "write_size",
                                              "write_size_reply",
                                              "reenumerate_delay_ms",
                                              "boot_delay_ms",
                                              "start_in_uboot"};
  // Unknown keys are refused, so a misspelt setting is reported instead of being silently ignored.
  for (const auto& [key, value] : json.items()) {
    if (!kKeys.contains(key)) return fail("unknown key in the USB face: " + key);
  }
  SimUbootBoardConfig config = std::move(base);
  const std::pair<const char*, std::uint16_t*> ids[] = {
      {"runtime_vendor_id", &config.runtime_vendor_id},
      {"runtime_product_id", &config.runtime_product_id},
      {"uboot_vendor_id", &config.uboot_vendor_id},
      {"uboot_product_id", &config.uboot_product_id}};
  for (auto [key, field] : ids) {
    if (!json.contains(key)) continue;
    auto value = parse_u16(json[key], key);
    if (!value) return fail(value.error());
    *field = *value;
  }
  if (json.contains("runtime_product")) {
    if (!json["runtime_product"].is_string()) return fail("runtime_product: expected a string");
    config.runtime_product = json["runtime_product"].get<std::string>();
  }
  if (auto read = read_optional_text(json, "uboot_product", config.uboot_product); !read)
    return fail(read.error());
  if (auto read = read_optional_text(json, "serial_number", config.serial_number); !read)
    return fail(read.error());
  if (auto read = read_optional_text(json, "loader_sha256", config.loader_sha256); !read)
    return fail(read.error());
  if (auto it = json.find("needs_loader"); it != json.end()) {
    if (it->is_null()) {
      config.needs_loader.reset();
    } else if (it->is_boolean()) {
      config.needs_loader = it->get<bool>();
    } else {
      return fail("needs_loader: expected true, false or null");
    }
  }
  // The delays go through plain integers because read_number cannot fill a chrono duration; they
  // start from base's values so that a missing key changes nothing.
  std::uint64_t reenumerate = config.reenumerate_delay.count();
  std::uint64_t boot = config.boot_delay.count();
  // All eight reads run while the list is built; the loop then reports the first failure in this
  // order.
  for (auto status : {read_number(json, "flash_size", config.flash_size),
                      read_number(json, "ram_base", config.ram_base),
                      read_number(json, "ram_size", config.ram_size),
                      read_number(json, "loader_size", config.loader_size),
                      read_number(json, "loader_chatter_packets", config.loader_chatter_packets),
                      read_number(json, "write_size", config.write_size),
                      read_number(json, "reenumerate_delay_ms", reenumerate),
                      read_number(json, "boot_delay_ms", boot)}) {
    if (!status) return fail(status.error());
  }
  config.reenumerate_delay = std::chrono::milliseconds(reenumerate);
  config.boot_delay = std::chrono::milliseconds(boot);
  if (auto it = json.find("write_size_reply"); it != json.end()) {
    if (it->is_null()) {
      config.write_size_reply.reset();
    } else if (it->is_string()) {
      auto bytes = parse_hex(it->get<std::string>());
      if (!bytes) return fail("write_size_reply: " + bytes.error());
      config.write_size_reply = std::move(*bytes);
    } else {
      return fail("write_size_reply: expected hex text or null");
    }
  }
  if (auto it = json.find("start_in_uboot"); it != json.end()) {
    if (!it->is_boolean()) return fail("start_in_uboot: expected true or false");
    config.start_in_uboot = it->get<bool>();
  }
  // The constructor allocates the flash and an erased mark for each byte, so these limits bound
  // the memory a description can ask for.
  if (config.flash_size == 0 || config.flash_size > (std::size_t{1} << 30)) {
    return fail("flash_size: between 1 byte and 1 GiB");
  }
  if (config.ram_size > (std::size_t{1} << 24)) return fail("ram_size: at most 16 MiB");
  return config;
}

// Writes each key that parse_uboot_board_config accepts. Unset optionals appear as null and are
// not left out, because on reading null clears a value while a missing key would keep the one from
// base.
Json to_json(const SimUbootBoardConfig& config) {
  Json json = Json::object();
  json["runtime_vendor_id"] = hex_text(config.runtime_vendor_id, 4);
  json["runtime_product_id"] = hex_text(config.runtime_product_id, 4);
  json["runtime_product"] = config.runtime_product;
  json["serial_number"] = config.serial_number ? Json(*config.serial_number) : Json(nullptr);
  json["uboot_vendor_id"] = hex_text(config.uboot_vendor_id, 4);
  json["uboot_product_id"] = hex_text(config.uboot_product_id, 4);
  json["uboot_product"] = config.uboot_product ? Json(*config.uboot_product) : Json(nullptr);
  json["needs_loader"] = config.needs_loader ? Json(*config.needs_loader) : Json(nullptr);
  json["flash_size"] = config.flash_size;
  json["ram_base"] = config.ram_base;
  json["ram_size"] = config.ram_size;
  json["loader_size"] = config.loader_size;
  json["loader_sha256"] = config.loader_sha256 ? Json(*config.loader_sha256) : Json(nullptr);
  json["loader_chatter_packets"] = config.loader_chatter_packets;
  json["write_size"] = config.write_size;
  json["write_size_reply"] =
      config.write_size_reply ? Json(to_hex(*config.write_size_reply)) : Json(nullptr);
  json["reenumerate_delay_ms"] = config.reenumerate_delay.count();
  json["boot_delay_ms"] = config.boot_delay.count();
  json["start_in_uboot"] = config.start_in_uboot;
  return json;
}

Result<SimCommandFault> parse_command_fault(const Json& json) {
  if (!json.is_object()) return fail("a fault must be a JSON object");
  SimCommandFault fault;
  // A missing key becomes null here and ends in the "unknown fault" error, so the kind is
  // required, as is the opcode below.
  auto kind = json.value("fault", Json());
  bool known = false;
  for (auto [k, name] : kFaultNames) {
    if (kind.is_string() && kind.get<std::string>() == name) {
      fault.kind = k;
      known = true;
    }
  }
  if (!known) return fail("unknown fault " + kind.dump());
  auto opcode = parse_u16(json.value("opcode", Json()), "opcode");
  if (!opcode) return fail(opcode.error());
  fault.opcode = *opcode;
  // Optional, with defaults from the struct. They are accepted for any kind, though status only
  // matters for csw_status and length for short_data_in.
  for (auto status :
       {read_number(json, "times", fault.times), read_number(json, "status", fault.status),
        read_number(json, "length", fault.length)}) {
    if (!status) return fail(status.error());
  }
  return fault;
}

Json to_json(const SimUsbCommandRecord& record) {
  Json json = Json::object();
  json["tag"] = record.tag;
  json["opcode"] = hex_text(record.opcode, 4);
  json["parameters"] = to_hex(record.parameters);
  json["data_length"] = record.data_length;
  json["flags"] = hex_text(record.flags, 2);
  json["data_received"] = record.data_received;
  // Null means the command did not run to its CSW: it still waits for data, was stopped by a
  // stall, time-out or vanish fault, or restarted the board.
  json["status"] = record.status ? Json(*record.status) : Json(nullptr);
  // Present only when a fault touched the command: an injected kind's name, or "flash_write" for a
  // planned write failure, which replaces an earlier note.
  if (!record.note.empty()) json["fault"] = record.note;
  return json;
}

Json to_json(const SimUsbFaultRecord& record) {
  Json json = Json::object();
  json["kind"] = record.kind;
  json["address"] = hex_text(record.address);
  json["detail"] = record.detail;
  return json;
}

}  // namespace veltra::sim
