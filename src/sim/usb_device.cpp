#include "sim/usb_device.hpp"

#include <algorithm>

namespace veltra::sim {

namespace {

// The position of a name is its UsbError::Kind value, because parse_usb_error casts the index:
// Access is 2, Busy is 5. The order must follow the enum.
constexpr std::string_view kErrorNames[] = {
    "Io",    "InvalidParam", "Access",        "NoDevice", "NotFound",
    "Busy",  "Timeout",      "Overflow",      "Pipe",     "Interrupted",
    "NoMem", "NotSupported", "BadDescriptor", "Other"};

// What a bulk call returns once the handle's face is gone: NoDevice with zero bytes moved.
const UsbBulkOutcome kGoneBulk{usb_fail(UsbError::Kind::NoDevice), 0};

}  // namespace

// ---- the handle -----------------------------------------------------------------------------

// An open handle on a simulated device; every call reaches the device only while the device
// still shows the face the handle was opened on.
class SimUsbHandle final : public UsbDeviceHandle {
 public:
  SimUsbHandle(std::shared_ptr<SimUsbDevice> device, std::uint64_t epoch, std::uint64_t id)
      : device_(std::move(device)), epoch_(epoch), id_(id) {}
  // Runs even if the device has left or changed its face since, so the count of open handles stays
  // balanced.
  ~SimUsbHandle() override { device_->close_handle(id_); }
  // A copy would close the same id twice and take open_handles_ down twice.
  SimUsbHandle(const SimUsbHandle&) = delete;
  SimUsbHandle& operator=(const SimUsbHandle&) = delete;

  // Reads the face directly. An injected descriptor failure shows only in listing(), not through
  // an open handle.
  UsbResult<UsbDeviceDescriptor> device_descriptor() override {
    return live<UsbResult<UsbDeviceDescriptor>>([&](auto& presence, auto&) {
      return UsbResult<UsbDeviceDescriptor>(presence.face->descriptor);
    });
  }
  UsbResult<int> get_configuration() override {
    return live<UsbResult<int>>([&](auto& presence, auto&) -> UsbResult<int> {
      return presence.face->config.configuration_value;
    });
  }
  // Accepts any number and changes nothing; get_configuration keeps reporting the value of the
  // face.
  UsbStatus set_configuration(int) override {
    return live<UsbStatus>([](auto&, auto&) { return UsbStatus{}; });
  }
  UsbStatus set_auto_detach_kernel_driver(bool) override {
    return live<UsbStatus>([](auto&, auto&) { return UsbStatus{}; });
  }
  UsbResult<bool> kernel_driver_active(std::uint8_t) override {
    return live<UsbResult<bool>>([&](auto&, auto&) { return device_->failures_.kernel_driver; });
  }
  // Passes on an injected error first. With no driver active the answer is NotFound, as libusb
  // gives in that case.
  UsbStatus detach_kernel_driver(std::uint8_t) override {
    return live<UsbStatus>([&](auto&, auto&) -> UsbStatus {
      auto active = device_->failures_.kernel_driver;
      if (!active) return usb_fail(active.error());
      if (!*active) return usb_fail(UsbError::Kind::NotFound);
      return {};
    });
  }
  // The injected failure comes first, then the check that some alternate setting has this number,
  // then ownership. An interface held by another handle gives Busy, while claiming it again
  // through the same handle succeeds.
  UsbStatus claim_interface(std::uint8_t number) override {
    return live<UsbStatus>([&](auto& presence, auto&) -> UsbStatus {
      if (device_->failures_.claim) return usb_fail(*device_->failures_.claim);
      if (!has_interface(*presence.face, number)) return usb_fail(UsbError::Kind::NotFound);
      auto& claims = device_->claims_;
      if (auto it = claims.find(number); it != claims.end() && it->second != id_) {
        return usb_fail(UsbError::Kind::Busy);
      }
      claims[number] = id_;
      return {};
    });
  }
  UsbStatus release_interface(std::uint8_t number) override {
    return live<UsbStatus>([&](auto&, auto&) -> UsbStatus {
      auto& claims = device_->claims_;
      auto it = claims.find(number);
      // Only the owner can release. This is checked before the injected failure, so a handle
      // without the claim sees NotFound either way.
      if (it == claims.end() || it->second != id_) return usb_fail(UsbError::Kind::NotFound);
      // Returns before the erase, so after an injected release failure the interface stays claimed
      // until a later release succeeds or the handle closes.
      if (device_->failures_.release) return usb_fail(*device_->failures_.release);
      claims.erase(it);
      return {};
    });
  }
  UsbStatus clear_halt(std::uint8_t endpoint) override {
    return live<UsbStatus>([&](auto&, auto&) { return device_->clear_halt_locked(endpoint); });
  }
  UsbBulkOutcome bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                            unsigned timeout_ms) override {
    return device_->live_call(epoch_, kGoneBulk, [&](auto&, auto& wait) {
      auto transfer = device_->bulk_write_locked(endpoint, data, timeout_ms);
      // The device only states how long the transfer takes; live_call sleeps for that time once
      // the lock is free.
      wait = transfer.wait;
      return transfer.outcome;
    });
  }
  UsbBulkOutcome bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> data,
                           unsigned timeout_ms) override {
    return device_->live_call(epoch_, kGoneBulk, [&](auto&, auto& wait) {
      auto transfer = device_->bulk_read_locked(endpoint, data, timeout_ms);
      wait = transfer.wait;
      return transfer.outcome;
    });
  }
  UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request,
                                          std::uint16_t value, std::uint16_t index,
                                          std::span<std::uint8_t> data, unsigned) override {
    return live<UsbResult<std::size_t>>([&](auto&, auto&) {
      SimControlRecord record{request_type, request, value, index, data.size()};
      // Logged before the device handles it, so refused requests appear in the log too. Requests
      // on a face that is gone do not, since the body is not run then.
      device_->control_log_.push_back(record);
      return device_->control_locked(record);
    });
  }
  UsbResult<std::string> string_descriptor_ascii(std::uint8_t index,
                                                 std::size_t capacity) override {
    return live<UsbResult<std::string>>([&](auto& presence, auto&) -> UsbResult<std::string> {
      const auto& strings = presence.face->strings;
      auto it = strings.find(index);
      // Index 0 is the language table in USB, not a text. A string that the face names but holds
      // as nullopt fails like a missing one, which is how an unreadable product or serial string
      // is simulated.
      if (index == 0 || it == strings.end() || !it->second) return usb_fail(UsbError::Kind::Pipe);
      std::string text = *it->second;
      if (capacity == 0) return usb_fail(UsbError::Kind::InvalidParam);
      // The capacity counts the terminating NUL: with capacity 5, UBOOT1.00 is cut to the four
      // characters UBOO.
      if (text.size() > capacity - 1) text.resize(capacity - 1);  // room for the NUL
      return text;
    });
  }

 private:
  static bool has_interface(const SimUsbFace& face, std::uint8_t number) {
    for (const auto& interface : face.config.interfaces) {
      for (const auto& alt : interface.alt_settings) {
        if (alt.interface_number == number) return true;
      }
    }
    return false;
  }

  // Wraps live_call for calls whose result type can be built straight from a USB error. The body
  // gets the current presence and the wait to fill in, and runs with the device's mutex held.
  template <typename R, typename Body>
  R live(Body&& body) {
    R gone = usb_fail(UsbError::Kind::NoDevice);
    return device_->live_call(epoch_, std::move(gone), std::forward<Body>(body));
  }

  std::shared_ptr<SimUsbDevice> device_;
  std::uint64_t epoch_;
  std::uint64_t id_;
};

// ---- the device -----------------------------------------------------------------------------

SimUsbDevice::SimUsbDevice(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// Runs the body under the lock if the device still shows the face of this epoch, otherwise returns
// gone. The presence points into the device, so the body must not keep it beyond the call.
template <typename R, typename Body>
R SimUsbDevice::live_call(std::uint64_t epoch, R gone, Body&& body) {
  std::chrono::milliseconds wait{0};
  R result = std::move(gone);
  {
    std::lock_guard lock(mutex_);
    // Asked anew on every call, because a device may change state as time passes and
    // present_locked is where it catches up.
    auto presence = present_locked();
    if (presence && presence->epoch == epoch) result = body(*presence, wait);
  }
  run_notifications();
  // Sleeping with the mutex held would block every other call on this device for the whole wait.
  if (wait.count() > 0) clock_->sleep_for(wait);
  return result;
}

// Must be called without the mutex. The queue is swapped out under the lock and run outside it, so
// the work may call back into the device without deadlock. Work queued meanwhile waits for the
// next run.
void SimUsbDevice::run_notifications() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    due.swap(notifications_);
  }
  for (auto& work : due)
    work();
}

// Appends without locking, so the caller must already hold mutex_, as code inside the _locked
// methods does.
void SimUsbDevice::notify_after_unlock(std::function<void()> work) {
  notifications_.push_back(std::move(work));
}

// Copies what a device list needs, or gives nullopt while the device is off the bus. An injected
// descriptor or config failure replaces only that field; the device is still listed.
std::optional<SimUsbDevice::Listing> SimUsbDevice::listing() {
  std::optional<Listing> listing;
  {
    std::lock_guard lock(mutex_);
    if (auto presence = present_locked()) {
      listing =
          Listing{presence->epoch, presence->face->descriptor, presence->face->config, location_};
      if (failures_.descriptor) listing->descriptor = usb_fail(*failures_.descriptor);
      if (failures_.config) listing->config = usb_fail(*failures_.config);
    }
  }
  run_notifications();
  return listing;
}

UsbResult<std::unique_ptr<UsbDeviceHandle>> SimUsbDevice::open(std::uint64_t epoch) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto presence = present_locked();
    // An entry listed before the device re-enumerated carries an old epoch and cannot open the new
    // face; the bus must be listed again.
    if (!presence || presence->epoch != epoch) return usb_fail(UsbError::Kind::NoDevice);
    if (failures_.open) return usb_fail(*failures_.open);
    // Ids are not reused, so a claim in claims_ belongs to exactly one handle.
    id = next_handle_id_++;
    ++open_handles_;
  }
  run_notifications();
  // The handle shares ownership of the device, which therefore outlives its removal from the bus
  // while a handle is open.
  return std::unique_ptr<UsbDeviceHandle>(
      std::make_unique<SimUsbHandle>(shared_from_this(), epoch, id));
}

void SimUsbDevice::close_handle(std::uint64_t handle_id) {
  std::lock_guard lock(mutex_);
  --open_handles_;
  // Closing releases what the handle still holds, as the operating system does.
  std::erase_if(claims_, [&](const auto& claim) { return claim.second == handle_id; });
}

// Lets a transition that has fallen due happen without USB traffic: present_locked is called for
// its side effect and its result is dropped.
void SimUsbDevice::poll() {
  {
    std::lock_guard lock(mutex_);
    (void)present_locked();
  }
  run_notifications();
}

// Affects later listings only; entries already listed keep the location they copied.
void SimUsbDevice::set_location(std::optional<std::string> location) {
  std::lock_guard lock(mutex_);
  location_ = std::move(location);
}

std::optional<std::string> SimUsbDevice::location() const {
  std::lock_guard lock(mutex_);
  return location_;
}

void SimUsbDevice::set_failures(SimUsbFailures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

SimUsbFailures SimUsbDevice::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::size_t SimUsbDevice::open_handles() const {
  std::lock_guard lock(mutex_);
  return open_handles_;
}

std::size_t SimUsbDevice::claimed_interfaces() const {
  std::lock_guard lock(mutex_);
  return claims_.size();
}

std::vector<SimControlRecord> SimUsbDevice::control_requests() const {
  std::lock_guard lock(mutex_);
  return control_log_;
}

Json SimUsbDevice::usage_json() const {
  std::lock_guard lock(mutex_);
  Json json = Json::object();
  json["open_handles"] = open_handles_;
  json["claimed_interfaces"] = claims_.size();
  return json;
}

// The default device never answers: with a timeout of 500 ms the call gives Timeout, zero bytes
// and a 500 ms wait. A timeout of 0 returns at once, since live_call sleeps only for positive
// waits.
SimUsbDevice::Transfer SimUsbDevice::bulk_write_locked(std::uint8_t, std::span<const std::uint8_t>,
                                                       unsigned timeout_ms) {
  return {{usb_fail(UsbError::Kind::Timeout), 0}, std::chrono::milliseconds(timeout_ms)};
}

SimUsbDevice::Transfer SimUsbDevice::bulk_read_locked(std::uint8_t, std::span<std::uint8_t>,
                                                      unsigned timeout_ms) {
  return {{usb_fail(UsbError::Kind::Timeout), 0}, std::chrono::milliseconds(timeout_ms)};
}

// A stalled control request shows up as Pipe, which is how a USB device refuses a request it does
// not support.
UsbResult<std::size_t> SimUsbDevice::control_locked(const SimControlRecord&) {
  return usb_fail(UsbError::Kind::Pipe);
}

UsbStatus SimUsbDevice::clear_halt_locked(std::uint8_t) {
  return {};
}

// ---- a device with fixed descriptors ------------------------------------------------------

SimStaticUsbDevice::SimStaticUsbDevice(SimUsbFace face, std::shared_ptr<Clock> clock)
    : SimUsbDevice(std::move(clock)), face_(std::move(face)) {}

// Attached until it is removed from the bus, so it keeps its first presence.
std::optional<SimUsbDevice::Presence> SimStaticUsbDevice::present_locked() {
  return Presence{1, &face_};
}

// ---- the bus ------------------------------------------------------------------------------

namespace {

// One entry of a device list: the device as it was listed.
class SimUsbDeviceRef final : public UsbDevice {
 public:
  SimUsbDeviceRef(std::shared_ptr<SimUsbDevice> device, SimUsbDevice::Listing listing)
      : device_(std::move(device)), listing_(std::move(listing)) {}

  // Answers from the snapshot, so descriptors stay the same for the life of the list entry even if
  // the device changes. Only open reaches the device, and it passes the listed epoch.
  UsbResult<UsbDeviceDescriptor> device_descriptor() override { return listing_.descriptor; }
  UsbResult<UsbConfigDescriptor> active_config_descriptor() override { return listing_.config; }
  UsbResult<std::unique_ptr<UsbDeviceHandle>> open() override {
    return device_->open(listing_.epoch);
  }
  std::optional<std::string> location() override { return listing_.location; }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  SimUsbDevice::Listing listing_;
};

}  // namespace

SimUsbBus::SimUsbBus(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void SimUsbBus::set_source(Source source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

void SimUsbBus::attach(std::shared_ptr<SimUsbDevice> device) {
  std::lock_guard lock(mutex_);
  attached_.push_back(std::move(device));
}

bool SimUsbBus::detach(const SimUsbDevice& device) {
  std::lock_guard lock(mutex_);
  // Compares addresses, not descriptors, so a second device with the same ids stays attached.
  // Returns false if the device was not attached here.
  return std::erase_if(attached_, [&](const auto& d) { return d.get() == &device; }) > 0;
}

std::vector<std::shared_ptr<SimUsbDevice>> SimUsbBus::devices() const {
  // Both members are copied under the lock and the source is called after it, so a source that
  // uses the bus or takes its own locks cannot deadlock here.
  Source source;
  std::vector<std::shared_ptr<SimUsbDevice>> attached;
  {
    std::lock_guard lock(mutex_);
    source = source_;
    attached = attached_;
  }
  // Devices from the source come first, then the attached ones in the order they were added.
  // Without a source only the attached ones are returned.
  std::vector<std::shared_ptr<SimUsbDevice>> all = source ? source() : decltype(all){};
  all.insert(all.end(), attached.begin(), attached.end());
  return all;
}

void SimUsbBus::set_list_failure(std::optional<UsbError> failure) {
  std::lock_guard lock(mutex_);
  list_failure_ = failure;
}

UsbResult<UsbDeviceList> SimUsbBus::device_list() {
  {
    // This lock must end before devices() below, which takes the same mutex.
    std::lock_guard lock(mutex_);
    if (list_failure_) return usb_fail(*list_failure_);
  }
  UsbDeviceList list;
  for (auto& device : devices()) {
    // A device that is off the bus gives no listing and is left out.
    if (auto listing = device->listing()) {
      list.push_back(std::make_unique<SimUsbDeviceRef>(device, std::move(*listing)));
    }
  }
  return list;
}

// ---- JSON ---------------------------------------------------------------------------------

Result<std::uint16_t> parse_u16(const Json& json, std::string_view what) {
  std::uint64_t value = 0;
  if (json.is_number_integer() && json.get<std::int64_t>() >= 0) {
    value = json.get<std::uint64_t>();
  } else if (json.is_string()) {
    const auto text = json.get<std::string>();
    std::size_t used = 0;
    try {
      // Base 0 follows the prefix: 0x10 is 16, 010 is 8 and 10 is 10. Text with no number or one
      // beyond 64 bits throws and is reported as not a number.
      value = std::stoull(text, &used, 0);
    } catch (...) {
      used = 0;
    }
    // Refuses trailing characters: 12ab stops after two of four characters.
    if (used == 0 || used != text.size()) {
      return fail(std::string(what) + ": not a number: " + text);
    }
  } else {
    return fail(std::string(what) + ": expected a number or \"0x…\" text");
  }
  // Also catches the text -1, which stoull wraps to the largest 64-bit value.
  if (value > 0xFFFF) return fail(std::string(what) + ": out of range");
  return static_cast<std::uint16_t>(value);
}

Result<UsbError> parse_usb_error(const Json& json) {
  if (json.is_string()) {
    const auto name = json.get<std::string>();
    for (std::size_t i = 0; i < std::size(kErrorNames); ++i) {
      if (kErrorNames[i] == name) return UsbError(static_cast<UsbError::Kind>(i));
    }
  }
  return fail("unknown USB error " + json.dump() + " (expected a name such as \"Access\")");
}

namespace {

Result<std::uint8_t> transfer_type(const Json& json) {
  // The index is the transfer type code of the USB endpoint attributes: control 0, isochronous 1,
  // bulk 2, interrupt 3.
  static constexpr std::string_view kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
  if (json.is_string()) {
    for (std::size_t i = 0; i < std::size(kTypes); ++i) {
      if (kTypes[i] == json.get<std::string>()) return static_cast<std::uint8_t>(i);
    }
  }
  return fail("endpoint type must be control, isochronous, bulk or interrupt");
}

Result<UsbAltSetting> parse_alt(const Json& json) {
  if (!json.is_object()) return fail("an alternate setting must be an object");
  UsbAltSetting alt;
  // The numbers and the class default to 0 when absent, whereas an endpoint must name its address
  // and falls back to bulk for its type.
  auto number = parse_u16(json.value("number", Json(0)), "number");
  auto setting = parse_u16(json.value("alternate", Json(0)), "alternate");
  auto klass = parse_u16(json.value("class", Json(0)), "class");
  if (!number) return fail(number.error());
  if (!setting) return fail(setting.error());
  if (!klass) return fail(klass.error());
  alt.interface_number = static_cast<std::uint8_t>(*number);
  alt.alternate_setting = static_cast<std::uint8_t>(*setting);
  alt.interface_class = static_cast<std::uint8_t>(*klass);
  for (const auto& endpoint : json.value("endpoints", Json::array())) {
    auto address = parse_u16(endpoint.value("address", Json()), "address");
    if (!address) return fail(address.error());
    auto type = transfer_type(endpoint.value("type", Json("bulk")));
    if (!type) return fail(type.error());
    alt.endpoints.push_back({static_cast<std::uint8_t>(*address), *type});
  }
  return alt;
}

}  // namespace

Result<SimUsbFace> parse_usb_face(const Json& json) {
  if (!json.is_object()) return fail("a USB device must be a JSON object");
  SimUsbFace face;
  auto vendor = parse_u16(json.value("vendor_id", Json()), "vendor_id");
  auto product = parse_u16(json.value("product_id", Json()), "product_id");
  if (!vendor) return fail(vendor.error());
  if (!product) return fail(product.error());
  face.descriptor.vendor_id = *vendor;
  face.descriptor.product_id = *product;
  // Three cases: without the key no string is set up; with text the string reads back; with any
  // other value, such as null, the descriptor names a string whose reading fails.
  if (auto it = json.find("product"); it != json.end()) {
    face.descriptor.product_string_index = 2;
    face.strings[2] = it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  }
  if (auto it = json.find("serial"); it != json.end()) {
    face.descriptor.serial_string_index = 3;
    face.strings[3] = it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  }
  for (const auto& interface : json.value("interfaces", Json::array())) {
    UsbInterface parsed;
    // An array lists the alternate settings of one interface; a single object is wrapped and
    // becomes its only setting.
    const Json alts = interface.is_array() ? interface : Json::array({interface});
    for (const auto& alt : alts) {
      auto parsed_alt = parse_alt(alt);
      if (!parsed_alt) return fail(parsed_alt.error());
      parsed.alt_settings.push_back(std::move(*parsed_alt));
    }
    face.config.interfaces.push_back(std::move(parsed));
  }
  return face;
}

// An absent key leaves its failure as it is, null clears it and a name sets it. An error part way
// through leaves the earlier fields changed, so callers pass a copy or a fresh object.
Status apply_usb_failures(const Json& json, SimUsbFailures& failures) {
  const std::pair<const char*, std::optional<UsbError>*> fields[] = {
      {"descriptor_error", &failures.descriptor},
      {"config_error", &failures.config},
      {"open_error", &failures.open},
      {"claim_error", &failures.claim},
      {"release_error", &failures.release}};
  for (auto [key, field] : fields) {
    auto it = json.find(key);
    if (it == json.end()) continue;
    if (it->is_null()) {
      field->reset();
      continue;
    }
    auto error = parse_usb_error(*it);
    if (!error) return fail(error.error());
    *field = *error;
  }
  // Holds a result, not an optional error: a boolean says whether a driver is active, and a name
  // makes the query fail. Null is refused here, so false is the way to reset it.
  if (auto it = json.find("kernel_driver"); it != json.end()) {
    if (it->is_boolean()) {
      failures.kernel_driver = it->get<bool>();
    } else {
      auto error = parse_usb_error(*it);
      if (!error) return fail(error.error());
      failures.kernel_driver = usb_fail(*error);
    }
  }
  return {};
}

Result<SimUsbFailures> parse_usb_failures(const Json& json) {
  SimUsbFailures failures;
  // Starts from no failures and ignores unrelated keys, so one JSON object can describe both a
  // face and its failures.
  if (auto applied = apply_usb_failures(json, failures); !applied) return fail(applied.error());
  return failures;
}

}  // namespace veltra::sim
