/*
 * Presents one USB function to a Linux gadget controller through configfs and FunctionFS. create()
 * makes the folders, links the function into the configuration, mounts FunctionFS and writes
 * descriptors, then strings, to ep0, after which the endpoint files can be opened. bind() and
 * unbind() put the result on the bus and take it off by writing the UDC file. While bound,
 * next_event() hands out ep0 events, and a SETUP is finished by reply(), receive() or stall() on
 * that same ep0 descriptor.
 */
#include "sim/gadget/functionfs.hpp"

#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "uboot/text.hpp"

namespace veltra::gadget {
namespace {

constexpr const char* kConfigfsGadgets = "/sys/kernel/config/usb_gadget";

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Low byte first, as USB descriptors need on any host: 0x0409 goes out as 09 04.
void put_le16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Overwrites four bytes already in the block, so `offset` + 3 must lie inside it. Used for lengths
// and counts that are known only once the rest has been appended.
void set_le32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The interface, its class descriptors and its endpoints at one speed; the number of
// descriptors written.
std::uint32_t put_speed(std::vector<std::uint8_t>& out, const InterfaceSpec& interface,
                        bool high_speed) {
  // A 9-byte interface descriptor (type 4) for interface 0, alternate setting 0. The closing 1 is
  // the index of its name, the single string that functionfs_strings() writes.
  out.insert(out.end(), {9, 4, 0, 0, static_cast<std::uint8_t>(interface.endpoints.size()),
                         interface.interface_class, interface.subclass, interface.protocol, 1});
  std::uint32_t count = 1;
  // Each class descriptor starts with its own length, which is the step to the next one. The
  // lengths must be non-zero and add up exactly to the vector's size, or the walk stalls or leaves
  // the vector.
  for (std::size_t at = 0; at < interface.class_descriptors.size();) {
    const std::size_t length = interface.class_descriptors[at];
    out.insert(out.end(), interface.class_descriptors.begin() + at,
               interface.class_descriptors.begin() + at + length);
    at += length;
    ++count;
  }
  // Endpoints are numbered from 1 in declaration order, with bit 7 marking IN: a second endpoint
  // that is IN gets 2 | 0x80 = 0x82. create() opens ep1, ep2 and so on in the same order.
  std::uint8_t number = 1;
  for (const EndpointSpec& endpoint : interface.endpoints) {
    out.insert(out.end(), {7, 5, static_cast<std::uint8_t>(number++ | (endpoint.in ? 0x80 : 0)),
                           endpoint.type});
    put_le16(out, high_speed ? endpoint.high_speed_packet : endpoint.full_speed_packet);
    out.push_back(high_speed ? endpoint.high_speed_interval : endpoint.full_speed_interval);
    ++count;
  }
  return count;
}

// Flushes before testing the stream, because the kernel rejects a configfs value at the write
// itself and a buffered write would hide that until the file closes.
Status write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  if (!file) return fail("cannot write " + path);
  return {};
}

// A folder that already exists counts as success, so folders left by an earlier gadget of the same
// name are reused.
Status make_dir(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail("cannot create " + path + ": " + error.message());
  return {};
}

// One write call on purpose: FunctionFS takes a descriptor or string block whole, so a short count
// is a failure and not something to continue from.
Status write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  if (written != static_cast<ssize_t>(bytes.size())) return fail(errno_text(what));
  return {};
}

}  // namespace

// Closes the descriptor held so far before taking the other's. Without the self-check, a self-move
// would close the descriptor and keep its stale number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership without closing; the caller must close the result. The -1 left behind makes
// the destructor do nothing.
int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// The header is five 32-bit words: magic at 0, total length at 4, flags at 8, full-speed count at
// 12, high-speed count at 16. With one 9-byte class descriptor and two endpoints, each speed takes
// 9 + 9 + 7 + 7 = 32 bytes and counts 4 descriptors, so the length becomes 20 + 64 = 84.
std::vector<std::uint8_t> functionfs_descriptors(const InterfaceSpec& interface) {
  std::vector<std::uint8_t> out;
  put_le32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  put_le32(out, 0);  // length, set below
  put_le32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
  put_le32(out, 0);  // full-speed count
  put_le32(out, 0);  // high-speed count
  // put_speed() appends its descriptors and returns their number for the header. Full speed has to
  // come first, since the kernel reads the sets in that fixed order.
  set_le32(out, 12, put_speed(out, interface, false));
  set_le32(out, 16, put_speed(out, interface, true));
  set_le32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

// The length covers the whole block: 16 header bytes, 2 for the language code, the name and its
// closing zero, so a three-letter name gives 22.
std::vector<std::uint8_t> functionfs_strings(const InterfaceSpec& interface) {
  std::vector<std::uint8_t> out;
  put_le32(out, FUNCTIONFS_STRINGS_MAGIC);
  put_le32(out, 0);
  put_le32(out, 1);  // strings per language
  put_le32(out, 1);  // languages
  put_le16(out, 0x0409);
  out.insert(out.end(), interface.name.begin(), interface.name.end());
  out.push_back(0);
  set_le32(out, 4, static_cast<std::uint32_t>(out.size()));
  return out;
}

Result<std::unique_ptr<FunctionFsGadget>> FunctionFsGadget::create(const std::string& name,
                                                                   const DeviceIdentity& identity,
                                                                   const InterfaceSpec& interface) {
  std::unique_ptr<FunctionFsGadget> gadget(new FunctionFsGadget());
  gadget->name_ = name;
  gadget->gadget_dir_ = std::string(kConfigfsGadgets) + "/" + name;
  gadget->mount_dir_ = "/run/ffs-" + name;
  const std::string& dir = gadget->gadget_dir_;
  const std::string function = dir + "/functions/ffs." + name;
  const std::string config = dir + "/configs/c.1";
  // Making these folders is what creates the gadget, its function and its configuration; configfs
  // then supplies the attribute files that the writes below fill in.
  for (const std::string& folder :
       {function, config + "/strings/0x409", dir + "/strings/0x409", gadget->mount_dir_}) {
    if (auto made = make_dir(folder); !made) return fail(made.error());
  }
  if (auto set = gadget->set_identity(identity); !set) return fail(set.error());
  for (auto [file, text] : {std::pair{config + "/MaxPower", std::string("100")},
                            std::pair{config + "/strings/0x409/configuration", name}}) {
    if (auto written = write_file(file, text); !written) return fail(written.error());
  }
  // The link puts the function into the configuration. An existing one is kept, as symlink() would
  // fail on it.
  const std::string link = config + "/ffs." + name;
  if (!std::filesystem::exists(link) && ::symlink(function.c_str(), link.c_str()) != 0) {
    return fail(errno_text("link " + link));
  }
  // The mount source must equal the instance name after "ffs.", which is how the kernel pairs this
  // mount with the function.
  if (::mount(name.c_str(), gadget->mount_dir_.c_str(), "functionfs", 0, nullptr) != 0) {
    return fail(errno_text("mount functionfs " + name));
  }
  gadget->ep0_ = Fd(::open((gadget->mount_dir_ + "/ep0").c_str(), O_RDWR));
  if (!gadget->ep0_) return fail(errno_text("open ep0 of " + name));
  // Descriptors go before strings; ep0 accepts them in no other order.
  if (auto written = write_all(gadget->ep0_.get(), functionfs_descriptors(interface),
                               "descriptors of " + name);
      !written) {
    return fail(written.error());
  }
  if (auto written =
          write_all(gadget->ep0_.get(), functionfs_strings(interface), "strings of " + name);
      !written) {
    return fail(written.error());
  }
  // The endpoint files appear only after both blocks are accepted. They are stored from index 0,
  // so endpoint(0) is the file ep1.
  for (std::size_t index = 1; index <= interface.endpoints.size(); ++index) {
    const std::string path = gadget->mount_dir_ + "/ep" + std::to_string(index);
    Fd endpoint(::open(path.c_str(), O_RDWR));
    if (!endpoint) return fail(errno_text("open " + path));
    gadget->endpoints_.push_back(std::move(endpoint));
  }
  return gadget;
}

// Runs before the members are destroyed, so the device leaves the bus while ep0 and the endpoint
// files are still open.
FunctionFsGadget::~FunctionFsGadget() {
  if (bound_) (void)unbind();
}

Status FunctionFsGadget::set_identity(const DeviceIdentity& identity) {
  const std::string& dir = gadget_dir_;
  const auto hex = [](std::uint16_t value) { return hex_text(value, 4); };
  std::vector<std::pair<std::string, std::string>> files = {
      {dir + "/idVendor", hex(identity.vendor_id)},
      {dir + "/idProduct", hex(identity.product_id)},
      {dir + "/bcdDevice", hex(identity.release)},
      {dir + "/bcdUSB", "0x0200"},
  };
  // An absent string is an empty one: configfs then gives the descriptor index 0.
  files.emplace_back(dir + "/strings/0x409/manufacturer", identity.manufacturer.value_or(""));
  files.emplace_back(dir + "/strings/0x409/product", identity.product.value_or(""));
  files.emplace_back(dir + "/strings/0x409/serialnumber", identity.serial.value_or(""));
  // Stops at the first value that cannot be written; those before it stay changed.
  for (const auto& [file, text] : files) {
    if (auto written = write_file(file, text); !written) return fail(written.error());
  }
  return {};
}

// `bound_` is set only after the write succeeds, so a failed bind leaves the destructor nothing to
// undo.
Status FunctionFsGadget::bind(const std::string& udc) {
  if (auto written = write_file(gadget_dir_ + "/UDC", udc); !written) return written;
  bound_ = true;
  return {};
}

// The newline matters: configfs strips it and sees an empty controller name, which unbinds,
// whereas an empty text would cause no write at all. `bound_` is cleared first, so the destructor
// does not repeat a failed unbind.
Status FunctionFsGadget::unbind() {
  bound_ = false;
  return write_file(gadget_dir_ + "/UDC", "\n");
}

Result<std::optional<Ep0Event>> FunctionFsGadget::next_event(int timeout_ms) {
  pollfd waiting{ep0_.get(), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, timeout_ms);
  if (ready < 0 && errno != EINTR) return fail(errno_text("poll ep0"));
  // A time-out and a signal during the wait both give nullopt, so callers can treat either as
  // nothing to do yet.
  if (ready <= 0) return std::optional<Ep0Event>();
  usb_functionfs_event raw{};
  // The buffer holds one event, so further queued events wait for later calls.
  const ssize_t got = ::read(ep0_.get(), &raw, sizeof raw);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return std::optional<Ep0Event>();
  if (got != static_cast<ssize_t>(sizeof raw)) return fail(errno_text("read ep0 event"));
  Ep0Event event;
  event.type = raw.type;
  // Copied for every event kind, but meaningful only when the type is SETUP.
  event.setup.request_type = raw.u.setup.bRequestType;
  event.setup.request = raw.u.setup.bRequest;
  event.setup.value = raw.u.setup.wValue;  // little-endian host
  event.setup.index = raw.u.setup.wIndex;
  event.setup.length = raw.u.setup.wLength;
  return std::optional<Ep0Event>(event);
}

// Only for requests with an IN data stage; writing while an OUT request is pending would stall it,
// which is what stall() relies on.
Status FunctionFsGadget::reply(std::span<const std::uint8_t> data) {
  if (::write(ep0_.get(), data.data(), data.size()) < 0) return fail(errno_text("ep0 reply"));
  return {};
}

// The result is cut to the bytes that arrived, so it can be shorter than `length`.
Result<std::vector<std::uint8_t>> FunctionFsGadget::receive(std::size_t length) {
  std::vector<std::uint8_t> data(length);
  const ssize_t got = ::read(ep0_.get(), data.data(), data.size());
  if (got < 0) return fail(errno_text("ep0 data"));
  data.resize(static_cast<std::size_t>(got));
  return data;
}

void FunctionFsGadget::stall(const sim::SimControlRecord& setup) {
  // FunctionFS stalls ep0 when the pending request's data stage goes the other way.
  std::uint8_t none = 0;
  // Bit 7 of the request type set means device to host: 0xA1 expects a write, so a read stalls it,
  // and 0x21 the reverse. The call returns an error even when the stall works, hence the ignored
  // result.
  if (setup.request_type & 0x80) {
    (void)::read(ep0_.get(), &none, 0);
  } else {
    (void)::write(ep0_.get(), &none, 0);
  }
}

// The device writes to an IN endpoint and reads from an OUT one, so the opposite call halts it.
// `in` must match the endpoint's declaration, or this becomes an ordinary zero-length transfer.
void halt_endpoint(int endpoint_fd, bool in) {
  std::uint8_t none = 0;
  if (in) {
    (void)::read(endpoint_fd, &none, 0);
  } else {
    (void)::write(endpoint_fd, &none, 0);
  }
}

}  // namespace veltra::gadget
