#pragma once
// A USB bus with one board whose every answer comes from the fuzz input: what the UBOOT targets
// run the transport and the flashing procedure against.
//
// The board's set-up (identity, endpoints, product string, failures) is read first. Then each
// bulk transfer takes one mode byte:
//   reads   0x00-0x9F well-formed: the data a command asked for (zeros) or a correct CSW
//           0xA0-0xBF a CSW with the status byte that follows
//           0xC0-0xDF raw: a length byte and that many bytes
//           0xE0-0xFF a failure of the kind that follows, with a few bytes moved for odd modes
//   writes  0x00-0xEF sent; 0xF0-0xFF a failure as for reads
// Once the input is used up, every transfer is well-formed, so the procedure runs to its end.
//
// The fake checks what the host sends: every Command Block Wrapper is well-formed and carries
// the next tag of its handle, and no handle closes with an interface still claimed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/boards.hpp"
#include "core/byte_order.hpp"
#include "fuzz_support.hpp"
#include "uboot/transport.hpp"
#include "uboot/usb_api.hpp"

namespace veltra::fuzz {

// One transfer as the fake answered it.
struct TransferRecord {
  bool write = false;
  bool accepted = false;               // success, or a timeout or interruption that moved data
  std::vector<std::uint8_t> received;  // reads: the bytes the host got
};

struct BoardSetup {
  bool start_in_uboot = true;
  int reboot_delay = 0;  // enumerations after the reboot request until UBOOT shows; <0: never
  // Those of a typical board until the input chooses others.
  UsbDeviceDescriptor uboot_identity{kSimulatedUbootVendorId, kSimulatedUbootProductId, 1, 2, 3};
  UsbDeviceDescriptor runtime_identity{kSimulatedVendorId, 0x0001, 1, 2, 3};
  std::vector<UsbEndpointDescriptor> endpoints{{0x81, kUsbTransferTypeBulk},
                                               {0x01, kUsbTransferTypeBulk}};
  std::string product = "UBOOT";
  bool open_fails = false;
  bool claim_fails = false;
  bool extra_device = false;
};

// The board's set-up from the front of the input.
inline BoardSetup read_board_setup(FuzzInput& input) {
  BoardSetup setup;
  const std::uint8_t flags = input.byte();
  setup.start_in_uboot = !(flags & 0x01);
  setup.open_fails = (flags & 0x10) && (flags & 0x20);
  setup.claim_fails = (flags & 0x10) && !(flags & 0x20);
  setup.extra_device = flags & 0x80;
  const std::uint8_t identity = input.byte();
  setup.uboot_identity.vendor_id = UBOOT_VENDOR_IDS[identity % UBOOT_VENDOR_IDS.size()];
  setup.uboot_identity.product_id = UBOOT_PRODUCT_IDS[(identity >> 2) % UBOOT_PRODUCT_IDS.size()];
  setup.uboot_identity.product_string_index = (identity & 0x80) ? 0 : 2;
  if (!setup.start_in_uboot) {
    const std::uint8_t delay = input.byte();
    setup.reboot_delay = (flags & 0x40) ? -1 : delay % 8;
  }
  if (flags & 0x02) {
    setup.endpoints.clear();
    const int count = input.byte() % 5;
    for (int i = 0; i < count; ++i) {
      const std::uint8_t address = input.byte();
      setup.endpoints.push_back({address, input.byte()});
    }
  }
  if (flags & 0x04) setup.product = "UBOOT1.00";
  if (flags & 0x08) setup.product = input.sized_text();
  return setup;
}

class FakeBoard {
 public:
  FakeBoard(FuzzInput& input, BoardSetup setup)
      : input_(input), setup_(std::move(setup)), in_uboot_(setup_.start_in_uboot) {}

  FuzzInput& input() { return input_; }
  const BoardSetup& setup() const { return setup_; }
  bool in_uboot() const { return in_uboot_; }
  std::vector<TransferRecord>& log() { return log_; }
  int open_handles = 0;

  // One enumeration: the board in its current mode, and maybe a device of no interest.
  void enumerated() {
    if (reboot_countdown_ > 0 && --reboot_countdown_ == 0) in_uboot_ = true;
  }
  void reboot_requested() {
    if (in_uboot_ || setup_.reboot_delay < 0 || reboot_countdown_ > 0) return;
    reboot_countdown_ = setup_.reboot_delay + 1;
  }

 private:
  FuzzInput& input_;
  BoardSetup setup_;
  bool in_uboot_;
  int reboot_countdown_ = 0;
  std::vector<TransferRecord> log_;
};

inline UsbError usb_error_from(std::uint8_t byte) {
  constexpr int kKinds = static_cast<int>(UsbError::Kind::Other) + 1;
  return UsbError(static_cast<UsbError::Kind>(byte % kKinds));
}

inline bool accepted(const UsbBulkOutcome& outcome) {
  if (outcome.status) return true;
  const auto kind = outcome.status.error().kind();
  return outcome.transferred > 0 &&
         (kind == UsbError::Kind::Timeout || kind == UsbError::Kind::Interrupted);
}

class FakeHandle final : public UsbDeviceHandle {
 public:
  FakeHandle(FakeBoard& board, bool uboot) : board_(board), uboot_(uboot) { ++board_.open_handles; }
  ~FakeHandle() override {
    FUZZ_CHECK(claimed_.empty(), "a handle was closed with an interface still claimed");
    --board_.open_handles;
  }

  UsbResult<UsbDeviceDescriptor> device_descriptor() override { return identity(); }
  UsbResult<int> get_configuration() override { return 1; }
  UsbStatus set_configuration(int) override { return {}; }
  UsbStatus set_auto_detach_kernel_driver(bool) override { return {}; }
  UsbResult<bool> kernel_driver_active(std::uint8_t) override { return false; }
  UsbStatus detach_kernel_driver(std::uint8_t) override { return {}; }
  UsbStatus claim_interface(std::uint8_t number) override {
    if (board_.setup().claim_fails) return usb_fail(UsbError::Kind::Busy);
    claimed_.insert(number);
    return {};
  }
  UsbStatus release_interface(std::uint8_t number) override {
    claimed_.erase(number);
    return {};
  }
  UsbStatus clear_halt(std::uint8_t) override { return {}; }

  UsbBulkOutcome bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                            unsigned) override {
    FUZZ_CHECK(!(endpoint & kUsbEndpointDirIn), "a write to an IN endpoint reached the bus");
    if (phase_ == Phase::DataOut) {
      phase_ = Phase::Status;
    } else {
      check_cbw(data);
    }
    const std::uint8_t mode = board_.input().byte();
    UsbBulkOutcome outcome{{}, data.size()};
    if (mode >= 0xF0) {
      outcome = {usb_fail(usb_error_from(board_.input().byte())), (mode & 1) ? data.size() / 2 : 0};
      if (!accepted(outcome)) phase_ = Phase::Idle;
    }
    board_.log().push_back({true, accepted(outcome), {}});
    return outcome;
  }

  UsbBulkOutcome bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> data, unsigned) override {
    FUZZ_CHECK(endpoint & kUsbEndpointDirIn, "a read from an OUT endpoint reached the bus");
    const std::uint8_t mode = board_.input().byte();
    UsbBulkOutcome outcome;
    std::size_t moved = 0;
    if (mode < 0xA0) {
      if (phase_ == Phase::DataIn) {
        moved = std::min<std::size_t>(data.size(), data_in_length_);
        std::fill_n(data.begin(), moved, 0);
      } else if (phase_ == Phase::Status) {
        moved = put_csw(data, 0);
      } else {
        outcome.status = usb_fail(UsbError::Kind::Timeout);
      }
    } else if (mode < 0xC0) {
      moved = put_csw(data, board_.input().byte());
    } else if (mode < 0xE0) {
      const auto bytes = board_.input().sized_bytes();
      moved = std::min(bytes.size(), data.size());
      std::copy_n(bytes.begin(), moved, data.begin());
    } else {
      outcome.status = usb_fail(usb_error_from(board_.input().byte()));
      if (mode & 1) {
        moved = std::min<std::size_t>(data.size(), board_.input().byte() % 16);
        std::fill_n(data.begin(), moved, 0xA5);
      }
    }
    outcome.transferred = moved;
    phase_ = phase_ == Phase::DataIn ? Phase::Status : Phase::Idle;
    board_.log().push_back(
        {false, accepted(outcome), std::vector<std::uint8_t>(data.begin(), data.begin() + moved)});
    return outcome;
  }

  UsbResult<std::size_t> control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                                          std::span<std::uint8_t>, unsigned) override {
    if (!uboot_) board_.reboot_requested();
    return 0;
  }

  UsbResult<std::string> string_descriptor_ascii(std::uint8_t index,
                                                 std::size_t capacity) override {
    if (index == 0) return usb_fail(UsbError::Kind::InvalidParam);
    const std::string& product = board_.setup().product;
    return product.substr(0, capacity);
  }

  std::uint32_t last_tag() const { return tag_; }

 private:
  enum class Phase { Idle, DataOut, DataIn, Status };

  UsbDeviceDescriptor identity() const {
    return uboot_ ? board_.setup().uboot_identity : board_.setup().runtime_identity;
  }

  void check_cbw(std::span<const std::uint8_t> cbw) {
    FUZZ_CHECK(cbw.size() == kCbwLength, "a command block is 31 bytes");
    FUZZ_CHECK(cbw[0] == 'U' && cbw[1] == 'S' && cbw[2] == 'B' && cbw[3] == 'C', "CBW signature");
    const auto tag = read_le<std::uint32_t>(cbw, 4);
    FUZZ_CHECK(tag == tag_ + 1, "CBW tags count up by one on each handle");
    tag_ = tag;
    const auto length = read_le<std::uint32_t>(cbw, 8);
    FUZZ_CHECK(cbw[12] == 0x00 || (cbw[12] == 0x80 && length > 0), "CBW direction flag");
    FUZZ_CHECK(cbw[13] == 0 && cbw[14] == 16, "CBW LUN and command block length");
    data_in_length_ = 0;
    if (length == 0) {
      phase_ = Phase::Status;
    } else if (cbw[12] == 0x80) {
      phase_ = Phase::DataIn;
      data_in_length_ = length;
    } else {
      phase_ = Phase::DataOut;
    }
  }

  std::size_t put_csw(std::span<std::uint8_t> data, std::uint8_t status) const {
    std::array<std::uint8_t, kCswLength> csw{'U', 'S', 'B', 'S'};
    write_le(std::span(csw), 4, tag_);
    csw[12] = status;
    const std::size_t moved = std::min(data.size(), csw.size());
    std::copy_n(csw.begin(), moved, data.begin());
    return moved;
  }

  FakeBoard& board_;
  bool uboot_;
  std::set<std::uint8_t> claimed_;
  std::uint32_t tag_ = 0;
  std::uint32_t data_in_length_ = 0;
  Phase phase_ = Phase::Idle;
};

class FakeDevice final : public UsbDevice {
 public:
  FakeDevice(FakeBoard& board, bool uboot, UsbDeviceDescriptor identity)
      : board_(board), uboot_(uboot), identity_(identity) {}

  UsbResult<UsbDeviceDescriptor> device_descriptor() override { return identity_; }
  UsbResult<UsbConfigDescriptor> active_config_descriptor() override {
    UsbConfigDescriptor config;
    config.interfaces.push_back(
        {{UsbAltSetting{0, 0, kUsbClassMassStorage, board_.setup().endpoints}}});
    return config;
  }
  UsbResult<std::unique_ptr<UsbDeviceHandle>> open() override {
    if (board_.setup().open_fails) return usb_fail(UsbError::Kind::Access);
    return std::make_unique<FakeHandle>(board_, uboot_);
  }
  std::optional<std::string> location() override { return "1-2"; }

 private:
  FakeBoard& board_;
  bool uboot_;
  UsbDeviceDescriptor identity_;
};

class FakeUsb final : public UsbApi {
 public:
  explicit FakeUsb(FakeBoard& board) : board_(board) {}

  UsbResult<UsbDeviceList> device_list() override {
    board_.enumerated();
    UsbDeviceList list;
    if (board_.setup().extra_device) {
      list.push_back(
          std::make_unique<FakeDevice>(board_, false, UsbDeviceDescriptor{0x1234, 0x5678}));
    }
    const bool uboot = board_.in_uboot();
    list.push_back(std::make_unique<FakeDevice>(
        board_, uboot, uboot ? board_.setup().uboot_identity : board_.setup().runtime_identity));
    return list;
  }

 private:
  FakeBoard& board_;
};

}  // namespace veltra::fuzz
