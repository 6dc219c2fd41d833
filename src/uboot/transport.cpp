/*
 * Carries commands to a board in UBOOT mode in the framing of USB mass-storage bulk-only
 * transport, and asks running boards to enter that mode. open_uboot_device picks a board, claims
 * its interface and returns a UbootDevice with the handle, both endpoints and the tag counter.
 * uboot_command does one exchange on it: command wrapper out, optional data, optional status
 * wrapper in. Commands to one device must run one after another, since they share its endpoints
 * and tag. Running boards get a control request instead, through a handle opened just for it.
 */
#include "uboot/transport.hpp"

#include <algorithm>
#include <string>

#include "config/contract.hpp"
#include "core/byte_order.hpp"
#include "core/debug_string.hpp"
#include "uboot/crc16.hpp"
#include "uboot/text.hpp"

namespace veltra {

namespace {

constexpr std::array<std::uint8_t, 4> kCbwSignature{0x55, 0x53, 0x42, 0x43};  // "USBC"
constexpr std::array<std::uint8_t, 4> kCswSignature{0x55, 0x53, 0x42, 0x53};  // "USBS"

// Reboot-into-UBOOT: device-to-host, standard request, recipient "other".
constexpr std::uint8_t kRebootRequestType = 0x83;
constexpr std::uint8_t kRebootRequest = 0x00;
constexpr std::uint16_t kRebootValue = 0x00FC;
constexpr std::uint16_t kRebootIndex = 0x00FE;

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& set, std::uint16_t value) {
  return std::ranges::find(set, value) != set.end();
}

// A timeout or interruption that still moved some bytes counts as success with that count: a
// 16-byte read that times out after 8 bytes gives 8, one that times out with none gives the error.
UsbResult<std::size_t> accept(const UsbBulkOutcome& outcome) {
  if (outcome.status) return outcome.transferred;
  const auto kind = outcome.status.error().kind();
  const bool partial = kind == UsbError::Kind::Timeout || kind == UsbError::Kind::Interrupted;
  if (partial && outcome.transferred > 0) return outcome.transferred;
  return usb_fail(outcome.status.error());
}

std::string failed(std::string_view action, const UsbError& error) {
  return std::string(action) + ": " + error.display_text();
}

struct MassStorageChoice {
  std::uint8_t interface_number = 0;
  std::uint8_t endpoint_in = 0;
  std::uint8_t endpoint_out = 0;
};

bool is_bulk(const UsbEndpointDescriptor& endpoint) {
  return (endpoint.attributes & kUsbTransferTypeMask) == kUsbTransferTypeBulk;
}

// The first class-8 alternate setting with a bulk IN and a bulk OUT endpoint; the last of each
// that it lists.
std::optional<MassStorageChoice> find_mass_storage(const UsbConfigDescriptor& config) {
  for (const auto& interface : config.interfaces) {
    for (const auto& alt : interface.alt_settings) {
      if (alt.interface_class != kUsbClassMassStorage) continue;
      std::optional<std::uint8_t> in, out;
      for (const auto& endpoint : alt.endpoints) {
        if (!is_bulk(endpoint)) continue;
        // The top bit of the address is the direction: 0x81 is IN, 0x01 is OUT.
        if (endpoint.address & kUsbEndpointDirIn) {
          in = endpoint.address;
        } else {
          out = endpoint.address;
        }
      }
      // Both endpoints must come from the same alternate setting; otherwise the search goes on
      // with the next one.
      if (in && out) return MassStorageChoice{alt.interface_number, *in, *out};
    }
  }
  return std::nullopt;
}

// Set-up calls whose results do not matter: the claim that follows tells.
void prepare_handle(UsbDeviceHandle& handle, std::uint8_t interface_number) {
  (void)handle.set_auto_detach_kernel_driver(true);
  auto configuration = handle.get_configuration();
  // Skipped when a configuration is already active, because libusb treats setting the current one
  // again as a light reset of the device.
  if (!configuration || *configuration == 0) (void)handle.set_configuration(1);
  // A kernel driver still bound to the interface would make the claim fail as busy, so it is
  // detached before the claim.
  auto active = handle.kernel_driver_active(interface_number);
  if (active && *active) (void)handle.detach_kernel_driver(interface_number);
}

Result<UbootDevice> open_and_claim(UsbDevice& device, const MassStorageChoice& choice) {
  auto opened = device.open();
  if (!opened) return fail(failed(contract::text::usb_open, opened.error()));
  // Wrapped at once, so that a claim made through it is given back on whatever path the handle is
  // destroyed.
  ClaimedHandle handle(std::move(*opened));
  prepare_handle(handle.device(), choice.interface_number);
  if (auto claimed = handle.claim_interface(choice.interface_number); !claimed) {
    return fail(contract::text::claim_interface(std::to_string(choice.interface_number),
                                                claimed.error().display_text()));
  }
  (void)handle->clear_halt(choice.endpoint_in);
  (void)handle->clear_halt(choice.endpoint_out);
  return UbootDevice{std::move(handle),  512, 0, choice.interface_number, choice.endpoint_in,
                     choice.endpoint_out};
}

// Tests the fields in the order in which they can be relied on. uboot_command zeroes csw before
// reading, so a truncated wrapper would show status 0, success, if the length were not tested
// first.
Status check_status_wrapper(std::span<const std::uint8_t> csw, std::size_t received,
                            std::uint32_t expected_tag, std::uint16_t opcode) {
  if (received < kCswLength ||
      !std::equal(kCswSignature.begin(), kCswSignature.end(), csw.begin())) {
    return fail(contract::text::bad_csw_signature);
  }
  // A wrapper with another tag answers another command, such as one whose status came after its
  // read had timed out.
  const auto tag = read_le<std::uint32_t>(csw, 4);
  if (tag != expected_tag) {
    return fail(contract::text::csw_tag_mismatch(hex_text(tag), hex_text(expected_tag)));
  }
  // Byte 12 is the command status, 0 for success. The residue in bytes 8 to 11 is not examined.
  if (csw[12] != 0) {
    return fail(contract::text::command_failed(hex_text(opcode, 4), std::to_string(csw[12])));
  }
  return {};
}

}  // namespace

bool is_uboot_identity(std::uint16_t vendor_id, std::uint16_t product_id) {
  return contains(UBOOT_VENDOR_IDS, vendor_id) && contains(UBOOT_PRODUCT_IDS, product_id);
}

// A UBOOT product id rules a device out here and is required by is_uboot_identity, so no device
// passes both tests.
bool is_reboot_target(std::uint16_t vendor_id, std::uint16_t product_id) {
  return contains(JIELI_RUNTIME_VENDOR_IDS, vendor_id) && !contains(UBOOT_PRODUCT_IDS, product_id);
}

// ---- ClaimedHandle ----

ClaimedHandle::ClaimedHandle(std::unique_ptr<UsbDeviceHandle> handle)
    : handle_(std::move(handle)), claims_(std::make_unique<Claims>()) {}

ClaimedHandle& ClaimedHandle::operator=(ClaimedHandle&& other) noexcept {
  if (this != &other) {
    // Must come before the moves below, which destroy the old handle and with it the chance to
    // release its interfaces.
    release_all();
    handle_ = std::move(other.handle_);
    claims_ = std::move(other.claims_);
  }
  return *this;
}

ClaimedHandle::~ClaimedHandle() {
  release_all();
}

void ClaimedHandle::release_all() noexcept {
  // A moved-from object holds null pointers and has nothing to release.
  if (!handle_ || !claims_) return;
  std::lock_guard lock(claims_->mutex);
  for (std::size_t number = 0; number < claims_->claimed.size(); ++number) {
    if (!claims_->claimed[number]) continue;
    (void)handle_->release_interface(static_cast<std::uint8_t>(number));
    claims_->claimed[number] = false;
  }
}

UsbStatus ClaimedHandle::claim_interface(std::uint8_t interface_number) {
  // Held over the call and the record together, so that a release on another thread cannot fall
  // between them and leave the flag wrong.
  std::lock_guard lock(claims_->mutex);
  auto claimed = handle_->claim_interface(interface_number);
  if (claimed) claims_->claimed[interface_number] = true;
  return claimed;
}

UsbStatus ClaimedHandle::release_interface(std::uint8_t interface_number) {
  std::lock_guard lock(claims_->mutex);
  auto released = handle_->release_interface(interface_number);
  // After a failed release the mark stays, so release_all tries once more.
  if (released) claims_->claimed[interface_number] = false;
  return released;
}

// ---- transfers ----

UsbResult<std::size_t> checked_bulk_write(UsbDeviceHandle& handle, std::uint8_t endpoint,
                                          std::span<const std::uint8_t> data, unsigned timeout_ms) {
  if (endpoint & kUsbEndpointDirIn) return usb_fail(UsbError::Kind::InvalidParam);
  return accept(handle.bulk_write(endpoint, data, timeout_ms));
}

UsbResult<std::size_t> checked_bulk_read(UsbDeviceHandle& handle, std::uint8_t endpoint,
                                         std::span<std::uint8_t> data, unsigned timeout_ms) {
  if (!(endpoint & kUsbEndpointDirIn)) return usb_fail(UsbError::Kind::InvalidParam);
  return accept(handle.bulk_read(endpoint, data, timeout_ms));
}

// The wrapper's own fields are little-endian, the opcode inside the command block big-endian. For
// CMD_RESET with parameters 00 00 00 01, bytes 15 to 20 are FC 0C 00 00 00 01 and the ten after
// them FF.
std::array<std::uint8_t, kCbwLength> build_cbw(std::uint32_t tag, std::uint16_t opcode,
                                               std::span<const std::uint8_t> parameters,
                                               std::uint32_t data_length, bool data_in) {
  std::array<std::uint8_t, kCbwLength> cbw{};
  std::ranges::copy(kCbwSignature, cbw.begin());
  write_le(std::span(cbw), 4, tag);
  write_le(std::span(cbw), 8, data_length);
  cbw[12] = data_in && data_length != 0 ? 0x80 : 0x00;
  cbw[13] = 0;   // LUN
  cbw[14] = 16;  // command block length
  write_be(std::span(cbw), 15, opcode);
  // Filled before the parameters are copied in, which leaves 0xFF just in the unused tail.
  std::fill(cbw.begin() + 17, cbw.end(), 0xFF);
  const auto count = std::min(parameters.size(), kMaxCommandParameters);
  std::copy_n(parameters.begin(), count, cbw.begin() + 17);
  return cbw;
}

// Address and length are big-endian, the CRC little-endian. The nine bytes "123456789" for address
// 0x12000 have CRC 0x31C3 and give 00 01 20 00 00 09 00 C3 31.
std::array<std::uint8_t, 9> block_parameters(std::uint32_t address,
                                             std::span<const std::uint8_t> data) {
  // The length field has 16 bits, so a block may hold at most 65535 bytes; the flashing procedure
  // stays within 4096.
  const auto length = static_cast<std::uint16_t>(data.size());
  const std::uint16_t crc = crc16_xmodem(data);
  std::array<std::uint8_t, 9> parameters{};
  write_be(std::span(parameters), 0, address);
  write_be(std::span(parameters), 4, length);
  parameters[6] = 0x00;
  write_le(std::span(parameters), 7, crc);
  return parameters;
}

Result<UbootDevice> open_uboot_device(UsbApi& usb, const UsbTarget& target) {
  auto list = usb.device_list();
  if (!list) return fail(failed(contract::text::usb_enumerate, list.error()));
  for (auto& device : *list) {
    auto descriptor = device->device_descriptor();
    if (!descriptor || !is_uboot_identity(descriptor->vendor_id, descriptor->product_id)) continue;
    if (!target.admits(*device)) continue;
    auto config = device->active_config_descriptor();
    if (!config) continue;
    // The first match settles it: if opening or claiming it fails, that error is returned and
    // later devices are not tried.
    if (auto choice = find_mass_storage(*config)) return open_and_claim(*device, *choice);
  }
  return fail(contract::text::no_uboot_device);
}

Result<std::vector<std::uint8_t>> uboot_command(
    UbootDevice& device, std::uint16_t opcode, std::span<const std::uint8_t> parameters,
    std::optional<std::span<const std::uint8_t>> data_out, std::uint32_t data_in_length,
    bool read_status) {
  if (parameters.size() > kMaxCommandParameters) {
    return fail("command " + hex_text(opcode, 4) + ": more than 14 parameter bytes");
  }
  if (data_out && data_out->size() > UINT32_MAX) {
    return fail("command " + hex_text(opcode, 4) + ": data block larger than 4 GiB");
  }
  // Raised for every command, repeats included, so that check_status_wrapper can tell this
  // command's status from an older one.
  const std::uint32_t tag = ++device.tag;
  // Data goes one way per command: when data_out is given, data_in_length is ignored.
  const bool data_in = !data_out && data_in_length > 0;
  const auto data_length = data_out ? static_cast<std::uint32_t>(data_out->size()) : data_in_length;
  const auto cbw = build_cbw(tag, opcode, parameters, data_length, data_in);
  UsbDeviceHandle& handle = device.handle.device();

  if (auto sent = checked_bulk_write(handle, device.endpoint_out, cbw, kBulkTimeoutMs); !sent) {
    return fail(failed(contract::text::cbw_write, sent.error()));
  }
  std::vector<std::uint8_t> received;
  if (data_out) {
    auto sent = checked_bulk_write(handle, device.endpoint_out, *data_out, kBulkTimeoutMs);
    if (!sent) return fail(failed(contract::text::data_out, sent.error()));
  } else if (data_in) {
    received.assign(data_in_length, 0);
    auto read = checked_bulk_read(handle, device.endpoint_in, received, kBulkTimeoutMs);
    if (!read) return fail(failed(contract::text::data_in, read.error()));
    // A short reply is not an error here. The vector shrinks to what arrived, so callers must
    // check its size before they use it.
    received.resize(std::min<std::size_t>(*read, data_in_length));
  }
  // Without a status, success means just that the transfers went through. The commands that start
  // the loader and reset the board are sent this way.
  if (!read_status) return received;

  std::array<std::uint8_t, kCswLength> csw{};
  auto read = checked_bulk_read(handle, device.endpoint_in, csw, kStatusTimeoutMs);
  if (!read) return fail(failed(contract::text::csw_read, read.error()));
  if (auto checked = check_status_wrapper(csw, *read, tag, opcode); !checked) {
    return fail(checked.error());
  }
  return received;
}

Status uboot_write_block(UbootDevice& device, std::uint16_t opcode, std::uint32_t address,
                         std::span<const std::uint8_t> data) {
  const auto parameters = block_parameters(address, data);
  // The address, length and CRC travel in the command wrapper and the block itself in the data
  // phase; the status then tells whether the board accepted it.
  auto done = uboot_command(device, opcode, parameters, data, 0, true);
  if (!done) return fail(done.error());
  return {};
}

std::optional<std::string> read_product_string(UsbDeviceHandle& handle) {
  constexpr std::size_t kProductStringCapacity = 255;
  auto descriptor = handle.device_descriptor();
  if (!descriptor || descriptor->product_string_index == 0) return std::nullopt;
  auto text =
      handle.string_descriptor_ascii(descriptor->product_string_index, kProductStringCapacity);
  // utf8_lossy changes invalid UTF-8, so a difference means the bytes were not valid text.
  if (!text || utf8_lossy(*text) != *text) return std::nullopt;
  return *text;
}

// Takes the device by value, so after the explicit release its handle is destroyed with the
// parameter; the caller must move it in and not use it again.
void release_uboot_device(UbootDevice device) {
  (void)device.handle.release_interface(device.interface_number);
}

Result<RebootRequests> send_reboot_requests(UsbApi& usb, const UsbTarget& target) {
  auto list = usb.device_list();
  if (!list) return fail(failed(contract::text::usb_enumerate, list.error()));
  RebootRequests requests;
  for (auto& device : *list) {
    auto descriptor = device->device_descriptor();
    if (!descriptor || !is_reboot_target(descriptor->vendor_id, descriptor->product_id)) continue;
    if (!target.admits(*device)) continue;
    auto handle = device->open();
    if (!handle) {
      // Just the first refusal for lack of permission is kept, for the message when no board
      // appears; other open failures are skipped silently.
      if (handle.error().kind() == UsbError::Kind::Access && !requests.access_denied) {
        requests.access_denied = failed("usb open", handle.error());
      }
      continue;
    }
    (void)(*handle)->control_transfer(kRebootRequestType, kRebootRequest, kRebootValue,
                                      kRebootIndex, {}, kRebootRequestTimeoutMs);
    // Counts requests issued, not confirmed: the outcome of the transfer is ignored.
    ++requests.sent;
  }  // each handle closes as it goes out of scope
  return requests;
}

// Fails just when the device list cannot be read. How many boards were asked, or refused to open,
// is not passed on; callers that need it use send_reboot_requests.
Status trigger_uboot(UsbApi& usb, const UsbTarget& target) {
  auto requests = send_reboot_requests(usb, target);
  if (!requests) return fail(requests.error());
  return {};
}

}  // namespace veltra
