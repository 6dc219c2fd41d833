/*
 * Presents one simulated board to the kernel as a USB device, through two FunctionFS gadgets, the
 * HID device and UBOOT, bound to the controller one at a time. run() polls the model every 10 ms
 * and follow_models() rebinds when the board's state asks for the other face, while separate
 * threads answer control requests and carry data between the endpoint files and the models. Those
 * threads share the atomics `quit`, `plugged` and `bound`, and a HID ticket and a model handle
 * behind mutexes, both replaced at each change of face. Tests steer the board with JSON requests
 * over a Unix socket, whose effect on the bus shows at the next poll.
 */
#include "sim/gadget/board_gadget.hpp"

#include <linux/usb/functionfs.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/board.hpp"
#include "sim/board_world.hpp"
#include "sim/gadget/functionfs.hpp"
#include "sim/usb_board.hpp"
#include "sim/usb_world.hpp"
#include "uboot/text.hpp"

namespace veltra::gadget {
namespace {

using namespace std::chrono_literals;

// The report ID and the 63 bytes that the report descriptor declares after it; this also fills one
// interrupt packet exactly.
constexpr std::size_t kHidReportSize = 64;
constexpr std::uint8_t kTelemetryReportId = 0x5A;
constexpr std::uint8_t kUbootIn = 0x81;  // the model's endpoints; the bus may number them anew
constexpr std::uint8_t kUbootOut = 0x01;
// Length of a Bulk-Only Command Block Wrapper; uboot_out_loop() tests it together with the "USBC"
// signature to tell a command from data.
constexpr std::size_t kCbwLength = 31;
constexpr unsigned kModelTransferTimeoutMs = 2000;

// Vendor page 0xFF00, usage 1: input reports 0x01 and 0x02 and output report 0x02 of 63 bytes
// after the ID, feature report 0x5A of 31 bytes after the ID (the firmware answers 32 bytes).
constexpr std::array<std::uint8_t, 46> kReportDescriptor = {
    0x06, 0x00, 0xFF,                                // usage page 0xFF00
    0x09, 0x01,                                      // usage 1
    0xA1, 0x01,                                      // collection (application)
    0x15, 0x00,                                      // logical minimum 0
    0x26, 0xFF, 0x00,                                // logical maximum 255
    0x75, 0x08,                                      // report size 8
    0x85, 0x01, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,  // report 0x01: 63 bytes in
    0x85, 0x02, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,  // report 0x02: 63 bytes in
    0x09, 0x01, 0x91, 0x02,                          //              63 bytes out
    0x85, 0x5A, 0x95, 0x1F, 0x09, 0x01, 0xB1, 0x02,  // report 0x5A: 31 bytes feature
    0xC0};

InterfaceSpec hid_interface() {
  InterfaceSpec spec;
  spec.interface_class = 0x03;
  spec.name = "Veltra HID";
  // The descriptor's 46 bytes fit the low byte of the two-byte length field below, whose high byte
  // is fixed at 0; a descriptor over 255 bytes would need both.
  const auto size = static_cast<std::uint8_t>(kReportDescriptor.size());
  // HID 1.11, no country, one report descriptor.
  spec.class_descriptors = {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, size, 0x00};
  // Interrupt endpoints of 64 bytes, polled every millisecond at either speed.
  EndpointSpec interrupt{.type = 3,
                         .full_speed_packet = 64,
                         .high_speed_packet = 64,
                         .full_speed_interval = 1,
                         .high_speed_interval = 4};
  // The copy has to be taken before `in` is set, or both endpoints would be IN. The high-speed
  // interval is an exponent: 4 means 2^(4-1) = 8 microframes of 125 µs, the same 1 ms that full
  // speed states directly.
  EndpointSpec out = interrupt;
  interrupt.in = true;
  // The order fixes the endpoint numbers used later: endpoint(0) is IN, written by hid_in_loop(),
  // and endpoint(1) is OUT, read by hid_out_loop().
  spec.endpoints = {interrupt, out};
  return spec;
}

// Mass storage, SCSI transparent command set, Bulk-Only Transport: what usb-storage binds to.
InterfaceSpec uboot_interface() {
  InterfaceSpec spec;
  spec.interface_class = 0x08;
  spec.subclass = 0x06;
  spec.protocol = 0x50;
  spec.name = "UBOOT";
  // IN first, then OUT, as in the HID interface: uboot_in_loop() writes endpoint(0) and
  // uboot_out_loop() reads endpoint(1).
  spec.endpoints = {{.in = true, .type = 2}, {.in = false, .type = 2}};
  return spec;
}

// The board must have at least one interface, since the IDs and strings come from the first one's
// record.
DeviceIdentity runtime_identity(const sim::BoardConfig& board) {
  const HidDeviceRecord& record = board.interfaces.front().record;
  return {record.vendor_id,           record.product_id,     record.release_number,
          record.manufacturer_string, record.product_string, record.serial_number};
}

// follow_models() calls this again before each bind as UBOOT, because a `usb_configure` request
// can change the configuration while the gadget runs.
DeviceIdentity uboot_identity(const sim::SimUbootBoardConfig& usb) {
  return {usb.uboot_vendor_id, usb.uboot_product_id, 0x0100,
          std::nullopt,        usb.uboot_product,    std::nullopt};
}

// The face shown to the host; None covers an unplugged board as well as any model state other than
// Runtime and Uboot.
enum class Face { None, Hid, Uboot };

// Reads or writes one endpoint file; EAGAIN (the function is not enabled) is reported as
// nullopt so that the caller can look at the state before trying again.
std::optional<ssize_t> endpoint_io(int fd, std::uint8_t* data, std::size_t size, bool in) {
  // Directions are the host's, so the device writes an IN endpoint and reads an OUT one. EINTR is
  // treated like EAGAIN; any other failure comes back as a negative value, which callers can tell
  // from "try again".
  const ssize_t done = in ? ::write(fd, data, size) : ::read(fd, data, size);
  if (done < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
  return done;
}

// The envelope of a successful reply; a request with nothing to return gives {"ok":null}, a failed
// one {"err":"text"}.
Json ok(Json value) {
  return Json{{"ok", std::move(value)}};
}
Json err(std::string text) {
  return Json{{"err", std::move(text)}};
}

}  // namespace

sim::BoardConfig kernel_test_board() {
  sim::BoardConfig board = sim::default_board();
  // The gadget offers a single HID interface, so the board keeps just its first, numbered 0 to
  // match. The path set below is the key with which hid_ticket() opens the board.
  board.interfaces.resize(1);
  board.interfaces[0].record.interface_number = 0;
  board.interfaces[0].record.path = "gadget:hid0";
  board.location = "1-1";
  board.usb = Json{{"loader_sha256", nullptr}};
  return board;
}

// Everything the threads work on. run() hands each of them a reference to this object, so whatever
// more than one of them changes is either atomic or guarded by the mutex declared beside it.
struct BoardGadget::State {
  GadgetOptions options;
  std::shared_ptr<sim::World> world;
  std::shared_ptr<sim::SimUsbWorld> usb_world;
  std::shared_ptr<sim::Board> board;
  std::shared_ptr<sim::SimUbootBoard> face;
  std::unique_ptr<FunctionFsGadget> hid;
  std::unique_ptr<FunctionFsGadget> uboot;

  std::atomic<bool> quit{false};
  // Set by the `unplug` and `replug` requests and cleared when run() ends; while false it
  // overrides the model's state in wanted_face().
  std::atomic<bool> plugged{true};
  // Written only by follow_models(), and set to a face only after its bind has succeeded; the
  // endpoint loops read it to learn whether their face is still there.
  std::atomic<Face> bound{Face::None};
  std::vector<std::thread> threads;

  std::mutex ticket_mutex;
  std::optional<sim::HidHandleTicket> ticket;

  std::mutex handle_mutex;
  std::shared_ptr<UsbDeviceHandle> model_handle;  // the USB face as the bus lists it now

  std::mutex wake_mutex;
  std::condition_variable wake;  // the host sent something to the UBOOT device

  // ---- the models -----------------------------------------------------------------------
  std::optional<sim::HidHandleTicket> hid_ticket() {
    // Opens the board on first use and shares the ticket among the HID threads. The lock is held
    // across the open so that two threads cannot both open it. A failed open stores nothing, and
    // the next call tries again.
    std::lock_guard lock(ticket_mutex);
    if (!ticket) {
      auto opened = board->open(options.board.interfaces.front().record.path);
      if (opened && *opened) ticket = **opened;
    }
    return ticket;
  }
  void forget_ticket() {
    // Threads may still hold copies of the old ticket; they come back for a new one when a read or
    // write with it fails.
    std::lock_guard lock(ticket_mutex);
    ticket.reset();
  }

  // A handle on the USB face as the bus lists it now (the model's epoch).
  std::shared_ptr<UsbDeviceHandle> open_model(bool claim) {
    // Takes the first listed device that opens and returns null if none does. follow_models()
    // claims interface 0 for the long-lived handle that carries bulk transfers; hid_control()
    // needs no claim for its single control transfer.
    auto list = usb_world->bus()->device_list();
    if (!list) return nullptr;
    for (auto& device : *list) {
      auto handle = device->open();
      if (!handle) continue;
      if (claim) (void)(*handle)->claim_interface(0);
      return std::shared_ptr<UsbDeviceHandle>(std::move(*handle));
    }
    return nullptr;
  }
  std::shared_ptr<UsbDeviceHandle> uboot_handle() {
    // Returns a shared copy, so a loop in the middle of a transfer keeps its handle alive when
    // follow_models() replaces the stored one.
    std::lock_guard lock(handle_mutex);
    return model_handle;
  }

  Face wanted_face() {
    if (!plugged.load()) return Face::None;
    switch (face->state()) {
      case sim::SimBoardState::Runtime:
        return Face::Hid;
      case sim::SimBoardState::Uboot:
        return Face::Uboot;
      default:
        return Face::None;
    }
  }

  void log(const std::string& line) { std::fprintf(stderr, "[GADGET] %s\n", line.c_str()); }

  // ---- the gadget on the bus follows the models ----------------------------------------------
  void follow_models() {
    // From HID to UBOOT the steps are: unbind `hid`, set `bound` to None, open and claim the
    // model, drop the ticket, set the identity, bind `uboot`, set `bound` to Uboot. The old face
    // leaves the controller before the new one asks for it, and equal faces return at once, so
    // polling costs little.
    const Face wanted = wanted_face();
    const Face now = bound.load();
    if (wanted == now) return;
    if (now == Face::Hid) (void)hid->unbind();
    if (now == Face::Uboot) (void)uboot->unbind();
    // Ends the retry loops of hid_in_loop() and uboot_in_loop(), which would otherwise go on
    // offering the old face's data.
    bound = Face::None;
    {
      std::lock_guard lock(handle_mutex);
      // The handle is in place before the bind, so the host's first command already finds a model
      // to go to.
      model_handle = wanted == Face::Uboot ? open_model(true) : nullptr;
    }
    forget_ticket();
    if (wanted == Face::Uboot) (void)uboot->set_identity(uboot_identity(face->config()));
    FunctionFsGadget* gadget = wanted == Face::Hid     ? hid.get()
                               : wanted == Face::Uboot ? uboot.get()
                                                       : nullptr;
    if (gadget) {
      if (auto bound_now = gadget->bind(options.udc); !bound_now) {
        // `bound` stays None here, so the next pass of run() sees a difference again and repeats
        // the attempt.
        log("bind: " + bound_now.error());
        return;
      }
    }
    bound = wanted;
    log(std::string("on the bus as ") + (wanted == Face::Hid     ? "the HID device"
                                         : wanted == Face::Uboot ? "UBOOT"
                                                                 : "nothing"));
  }

  // ---- HID face -----------------------------------------------------------------------------
  void hid_control(const sim::SimControlRecord& setup) {
    // Splits the request type byte into direction (bit 7), type (bits 5 and 6) and recipient (bits
    // 0 to 4). 0xA1, for instance, gives IN, 0x20 (class) and 1 (interface), and so goes to
    // hid_class_request().
    const bool in = setup.request_type & 0x80;
    const std::uint8_t type = setup.request_type & 0x60;
    const std::uint8_t recipient = setup.request_type & 0x1F;
    if (type == 0x00 && recipient == 1 && setup.request == 0x06) {  // GET_DESCRIPTOR
      // The high byte of the value is the descriptor type, 0x22 for a report descriptor. The reply
      // is the shorter of the host's length and the descriptor: 64 asked gives 46 bytes, 9 asked
      // gives 9. Other types are stalled.
      if ((setup.value >> 8) == 0x22) {
        const std::size_t count = std::min<std::size_t>(setup.length, kReportDescriptor.size());
        (void)hid->reply(std::span(kReportDescriptor).first(count));
        return;
      }
      hid->stall(setup);
      return;
    }
    if (type == 0x20 && recipient == 1) {  // HID class requests
      hid_class_request(setup);
      return;
    }
    // Everything else is the board's business: the USB face's model answers or stalls it.
    log("control " + hex_text(setup.request_type, 2) + " " + hex_text(setup.request, 2) + " " +
        hex_text(setup.value, 4) + " " + hex_text(setup.index, 4) + " goes to the board");
    auto handle = open_model(false);
    if (!handle) {
      hid->stall(setup);
      return;
    }
    // For an IN request the model fills this buffer; for an OUT request the host's data stage
    // replaces it and must be read before the model can be asked.
    std::vector<std::uint8_t> data(setup.length);
    if (!in && setup.length > 0) {
      auto received = hid->receive(setup.length);
      if (!received) return;
      data = *received;
    }
    auto answer = handle->control_transfer(setup.request_type, setup.request, setup.value,
                                           setup.index, data, kModelTransferTimeoutMs);
    // The handle is released before the host gets its answer, so whatever the host does next does
    // not meet this request's handle still open.
    handle.reset();
    if (!answer) {
      log("the board refused it: " + std::string(answer.error().name()));
      hid->stall(setup);
      return;
    }
    // An IN answer is cut to the bytes the model gave. A request without data is acknowledged by
    // the empty receive; one with OUT data was already read above.
    if (in) {
      (void)hid->reply(std::span(data).first(std::min(*answer, data.size())));
    } else if (setup.length == 0) {
      (void)hid->receive(0);
    }
  }

  void hid_class_request(const sim::SimControlRecord& setup) {
    // The value holds the report type in its high byte and the ID in its low byte: 0x035A is type
    // 3 (feature), report 0x5A, the one GET_REPORT served here. Each `break` in the switch leads
    // to the stall at the end.
    const std::uint8_t report_type = setup.value >> 8;
    const std::uint8_t report_id = setup.value & 0xFF;
    switch (setup.request) {
      case 0x01: {  // GET_REPORT
        auto ticket_now = hid_ticket();
        if (report_type != 3 || report_id != kTelemetryReportId || !ticket_now) break;
        // Byte 0 carries the report ID into the call, in the manner of hidapi; the reply is then
        // as long as the board's answer, not as the host's request.
        std::vector<std::uint8_t> buffer(setup.length, 0);
        if (!buffer.empty()) buffer[0] = report_id;
        auto got = board->get_feature_report(*ticket_now, buffer);
        if (!got) break;  // the firmware stalls a report it cannot give
        (void)hid->reply(std::span(buffer).first(*got));
        return;
      }
      case 0x09: {  // SET_REPORT: an output report sent over the control pipe
        // The data stage is taken before the type is looked at, so a report that is not an output
        // report, or that finds no ticket, is acknowledged and dropped.
        auto data = hid->receive(setup.length);
        auto ticket_now = hid_ticket();
        if (data && report_type == 2 && ticket_now) (void)board->write(*ticket_now, *data);
        return;
      }
      case 0x0A:  // SET_IDLE
      case 0x0B:  // SET_PROTOCOL
        (void)hid->receive(0);
        return;
      default:
        break;
    }
    hid->stall(setup);
  }

  void hid_out_loop() {
    std::array<std::uint8_t, kHidReportSize> report{};
    while (!quit) {
      auto got = endpoint_io(hid->endpoint(1), report.data(), report.size(), false);
      if (!got || *got <= 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto ticket_now = hid_ticket();
      if (!ticket_now) continue;
      // A failed write loses this report but drops the ticket, so the next one opens the board
      // afresh.
      if (!board->write(*ticket_now, std::span(report).first(*got))) forget_ticket();
    }
  }

  void hid_in_loop() {
    std::array<std::uint8_t, kHidReportSize> report{};
    while (!quit) {
      // No ticket is taken while another face is bound, which leaves the board unopened by this
      // loop until the HID device is on the bus.
      auto ticket_now = bound == Face::Hid ? hid_ticket() : std::nullopt;
      if (!ticket_now) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      report.fill(0);
      auto got = board->read(*ticket_now, report, 100);
      if (!got) {
        forget_ticket();
        std::this_thread::sleep_for(20ms);
        continue;
      }
      // Nothing came within the 100 ms of the read; the short timeout lets the loop notice `quit`
      // and a change of face.
      if (*got == 0) continue;
      // The report waits for the host's next poll; it is lost when the device leaves first.
      while (!quit && bound == Face::Hid) {
        // Only "try again" keeps the report waiting; a completed write and a hard error both end
        // the wait.
        if (endpoint_io(hid->endpoint(0), report.data(), *got, true)) break;
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  // ---- UBOOT face ------------------------------------------------------------------------
  void uboot_control(const sim::SimControlRecord& setup) {
    if (setup.request_type == 0xA1 && setup.request == 0xFE) {  // Get Max LUN: one LUN
      const std::array<std::uint8_t, 1> lun{0};
      (void)uboot->reply(std::span(lun).first(std::min<std::size_t>(setup.length, 1)));
      return;
    }
    if (setup.request_type == 0x21 && setup.request == 0xFF) {  // Bulk-Only Mass Storage Reset
      (void)uboot->receive(0);
      return;
    }
    uboot->stall(setup);
  }

  void uboot_out_loop() {
    std::vector<std::uint8_t> buffer(1 << 17);
    // Example: a CBW with bytes 8 to 11 of 00 00 04 00 announces 262144 bytes. The next two reads
    // ask for 131072 each, the buffer's size, bringing this to 0, and the read after that asks for
    // 512 again to take the next CBW.
    std::size_t expected = 0;  // bytes of a data-out phase still to come
    while (!quit) {
      // A data-out phase whose length is a multiple of the packet size ends without a short
      // packet: ask for exactly its length. A CBW ends with a short packet.
      const std::size_t length = expected ? std::min(expected, buffer.size()) : 512;
      auto got = endpoint_io(uboot->endpoint(1), buffer.data(), length, false);
      if (!got || *got <= 0) {
        // A nullopt leaves the count alone, since the same transfer may go on; zero or an error
        // abandons it, or the next CBW would be taken for data.
        if (got) expected = 0;  // the function was disabled: a new start
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto data = std::span(buffer).first(static_cast<std::size_t>(*got));
      // Noted before `expected` changes: once a CBW has set the count, a count above zero no
      // longer tells the command from its data.
      const bool in_data_phase = expected > 0;
      if (expected) {
        // Only a CBW with bit 7 of byte 12 clear, meaning data from host to device, starts a
        // data-out phase. Its length is little-endian in bytes 8 to 11; a command without data
        // leaves the count at 0.
        expected -= std::min(expected, data.size());
      } else if (data.size() == kCbwLength && data[0] == 'U' && data[1] == 'S' && data[2] == 'B' &&
                 data[3] == 'C' && !(data[12] & 0x80)) {
        expected = data[8] | (data[9] << 8) | (data[10] << 16) |
                   (static_cast<std::size_t>(data[11]) << 24);
      }
      auto handle = uboot_handle();
      if (!handle) continue;
      const UsbBulkOutcome outcome = handle->bulk_write(kUbootOut, data, kModelTransferTimeoutMs);
      // The model's stall is passed on to the real endpoint, then cleared in the model, so that
      // the model is ready once the host has cleared its side. No more data of this command is
      // awaited.
      if (!outcome.status && outcome.status.error().kind() == UsbError::Kind::Pipe) {
        halt_endpoint(uboot->endpoint(1), false);
        (void)handle->clear_halt(kUbootOut);
        expected = 0;
      } else if (!in_data_phase && expected && data_phase_refused()) {
        // A device refuses a data-out phase by stalling before it takes the data: the host's
        // transfer must fail, not the next one.
        halt_endpoint(uboot->endpoint(1), false);
        (void)handle->clear_halt(kUbootOut);
        expected = 0;
      }
      // Lets uboot_in_loop() ask the model at once for data or status instead of sitting out its
      // wait.
      wake.notify_all();
    }
  }

  // Whether the model halted its OUT endpoint on the CBW it just took (its stall fault on a
  // command with a data-out phase): its log notes the fault on that command.
  bool data_phase_refused() const {
    // Only the last record is looked at, so this has to be called straight after the CBW was
    // written, before another command can be logged.
    const auto log = face->command_log();
    return !log.empty() && log.back().note == "stall";
  }

  void uboot_in_loop() {
    std::vector<std::uint8_t> buffer(1 << 17);
    while (!quit) {
      auto handle = bound == Face::Uboot ? uboot_handle() : nullptr;
      if (!handle) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const UsbBulkOutcome outcome = handle->bulk_read(kUbootIn, buffer, 0);
      if (outcome.status) {
        // The bytes have already left the model, so they are kept and offered again until the
        // endpoint takes them or the face changes.
        while (!quit && bound == Face::Uboot) {
          if (endpoint_io(uboot->endpoint(0), buffer.data(), outcome.transferred, true)) break;
          std::this_thread::sleep_for(5ms);
        }
        continue;
      }
      switch (outcome.status.error().kind()) {
        case UsbError::Kind::Pipe:
          // The real endpoint holds the halt until the host clears it; the model's is spent.
          halt_endpoint(uboot->endpoint(0), true);
          (void)handle->clear_halt(kUbootIn);
          log("IN endpoint halted");
          break;
        case UsbError::Kind::Timeout: {
          std::unique_lock lock(wake_mutex);
          // The model has nothing to send yet. The time limit matters: a notification sent just
          // before the wait began is missed, and then costs 20 ms at most.
          wake.wait_for(lock, 20ms);
          break;
        }
        default:
          std::this_thread::sleep_for(10ms);
          break;
      }
    }
  }

  // Serves either gadget, with the handler given as a member pointer. The handler runs on this
  // thread, so a gadget's control requests are dealt with one after another. Events other than
  // SETUP are passed over; the endpoint loops learn from their own I/O whether the function is
  // enabled.
  void ep0_loop(FunctionFsGadget& gadget, void (State::*on_setup)(const sim::SimControlRecord&)) {
    while (!quit) {
      auto event = gadget.next_event(100);
      if (!event) {
        log(event.error());
        std::this_thread::sleep_for(100ms);
        continue;
      }
      if (*event && (*event)->type == FUNCTIONFS_SETUP) (this->*on_setup)((*event)->setup);
    }
  }

  // ---- control socket ---------------------------------------------------------------------
  void control_loop(BoardGadget& owner) {
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The unlink after this removes a socket file left by an earlier run, on which bind() would
    // fail.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", options.control_socket.c_str());
    ::unlink(address.sun_path);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 4) != 0) {
      log("cannot listen on " + options.control_socket);
      // Without the socket nobody could steer the board, so the failure ends run() as well.
      quit = true;
      return;
    }
    while (!quit) {
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string line;
      char c = 0;
      // One request per connection: it ends at the newline or when the client closes its sending
      // side, and clients are served in turn.
      while (::read(client.get(), &c, 1) == 1 && c != '\n')
        line.push_back(c);
      Json reply;
      try {
        // The catch covers more than bad syntax: a field of the wrong type, as in {"cmd":5},
        // throws inside handle_request() and is also answered with an "err".
        reply = owner.handle_request(Json::parse(line));
      } catch (const Json::exception& error) {
        reply = err(std::string("invalid request: ") + error.what());
      }
      const std::string text = reply.dump() + "\n";
      (void)::write(client.get(), text.data(), text.size());
    }
  }
};

Result<std::unique_ptr<BoardGadget>> BoardGadget::create(GadgetOptions options) {
  auto state = std::make_unique<State>();
  sim::Scenario scenario;
  scenario.boards = {options.board};
  // The world runs on the machine's clock because the kernel at the other end of the bus keeps
  // real time.
  auto world = sim::make_world(scenario, machine_clock());
  if (!world) return fail(world.error());
  state->world = *world;
  state->board = state->world->boards().front();
  state->usb_world = sim::SimUsbWorld::make(state->world);
  auto face = state->usb_world->face("");
  if (!face) return fail(face.error());
  state->face = *face;
  auto hid =
      FunctionFsGadget::create("veltra_hid", runtime_identity(options.board), hid_interface());
  if (!hid) return fail(hid.error());
  state->hid = std::move(*hid);
  auto uboot = FunctionFsGadget::create("veltra_uboot", uboot_identity(state->face->config()),
                                        uboot_interface());
  if (!uboot) return fail(uboot.error());
  state->uboot = std::move(*uboot);
  // Moved last, since the scenario and the HID identity above still read `options.board`.
  state->options = std::move(options);
  return std::unique_ptr<BoardGadget>(new BoardGadget(std::move(state)));
}

BoardGadget::BoardGadget(std::unique_ptr<State> state) : state_(std::move(state)) {}

BoardGadget::~BoardGadget() {
  stop();
  for (auto& thread : state_->threads)
    thread.detach();  // blocked in endpoint I/O
}

// Only raises the flag and waits for nothing; run() sees it on its next pass, within about 10 ms.
void BoardGadget::stop() {
  state_->quit = true;
}

// Blocks the caller until `quit` is set. follow_models() runs on this thread alone, so binds and
// unbinds never overlap.
void BoardGadget::run() {
  State& s = *state_;
  s.threads.emplace_back([&s] { s.ep0_loop(*s.hid, &State::hid_control); });
  s.threads.emplace_back([&s] { s.ep0_loop(*s.uboot, &State::uboot_control); });
  s.threads.emplace_back([&s] { s.hid_out_loop(); });
  s.threads.emplace_back([&s] { s.hid_in_loop(); });
  s.threads.emplace_back([&s] { s.uboot_out_loop(); });
  s.threads.emplace_back([&s] { s.uboot_in_loop(); });
  s.threads.emplace_back([this, &s] { s.control_loop(*this); });
  while (!s.quit) {
    s.follow_models();
    std::this_thread::sleep_for(10ms);
  }
  // With `plugged` false the wanted face is None, so this last pass unbinds the gadget and the
  // host sees the device leave.
  s.plugged = false;
  s.follow_models();
}

// Changes the models or the flags and never the gadgets. The answer can therefore reach the client
// before the bus has changed; a client that needs the new face can repeat `board` until `bound`
// shows it.
Json BoardGadget::handle_request(const Json& request) {
  State& s = *state_;
  const std::string cmd = request.value("cmd", "");
  if (cmd == "unplug" || cmd == "replug") {
    const bool plug = cmd == "replug";
    if (plug) {
      s.board->replug();
    } else {
      s.board->unplug();
    }
    // Set after the model has changed, so on `replug` no face is bound before the board itself is
    // back.
    s.plugged = plug;
    return ok(nullptr);
  }
  if (cmd == "usb_inject") {
    auto fault = sim::parse_command_fault(request.value("fault", Json()));
    if (!fault) return err(fault.error());
    s.face->inject(*fault);
    return ok(nullptr);
  }
  if (cmd == "usb_clear_faults") {
    s.face->clear_faults();
    return ok(nullptr);
  }
  if (cmd == "usb_configure") {
    auto config =
        sim::parse_uboot_board_config(request.value("usb", Json::object()), s.face->config());
    if (!config) return err(config.error());
    // New USB IDs or a new product name reach the host at the next bind as UBOOT; a device already
    // on the bus keeps its identity.
    s.face->configure(*config);
    return ok(sim::to_json(s.face->config()));
  }
  if (cmd == "usb_state") return ok(s.face->state_json());
  if (cmd == "usb_log") {
    Json log = Json::array();
    for (const auto& record : s.face->command_log())
      log.push_back(sim::to_json(record));
    if (request.value("clear", false)) s.face->clear_command_log();
    return ok(log);
  }
  if (cmd == "set_state") {
    // "runtime" brings the HID device onto the bus, "uboot" the UBOOT device and "gone" neither;
    // an unplugged board stays off the bus whatever the state.
    const std::string name = request.value("state", "");
    if (name == "runtime")
      s.face->set_state(sim::SimBoardState::Runtime);
    else if (name == "uboot")
      s.face->set_state(sim::SimBoardState::Uboot);
    else if (name == "gone")
      s.face->set_state(sim::SimBoardState::Gone);
    else
      return err("unknown state " + name);
    return ok(nullptr);
  }
  if (cmd == "flash_sha256") {
    auto digest = s.face->flash_sha256(request.value("offset", std::size_t{0}),
                                       request.value("length", std::size_t{0}));
    if (!digest) return err(digest.error());
    return ok(*digest);
  }
  if (cmd == "board") {
    Json board = s.board->state();
    // What is really bound, as opposed to the state the model is in: it lags by up to a pass of
    // run() and stays "none" while binding fails.
    board["bound"] = s.bound == Face::Hid ? "hid" : s.bound == Face::Uboot ? "uboot" : "none";
    return ok(board);
  }
  if (cmd == "quit") {
    stop();
    return ok(nullptr);
  }
  return err("unknown request " + cmd);
}

}  // namespace veltra::gadget
