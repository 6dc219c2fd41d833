// The boards on the USB side by their location: the running boards and the boards in update mode
// as listed, the product strings read from the latter, and bringing one back to its firmware.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "config/boards.hpp"
#include "core/clock.hpp"
#include "sim/board_world.hpp"
#include "sim/usb_world.hpp"
#include "sim_rig.hpp"
#include "uboot/attached.hpp"
#include "uboot/flash.hpp"
#include "uboot/transport.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using sim::SimBoardState;
using sim::SimCommandFault;
using testing::SimRig;
using testing::uboot_board;

// A device of this identity with a mass-storage interface; `extra` adds keys (product, failures).
std::shared_ptr<sim::SimStaticUsbDevice> add_device(SimRig& rig, const char* vid, const char* pid,
                                                    std::optional<std::string> location,
                                                    Json extra = Json::object()) {
  Json description = Json::parse(R"({"interfaces": [[{"number": 0, "class": 8, "endpoints": [
      {"address": "0x81", "type": "bulk"}, {"address": "0x01", "type": "bulk"}]}]]})");
  description["vendor_id"] = vid;
  description["product_id"] = pid;
  // Merges the keys of `extra` into the description. A key that is already there is replaced
  // whole, so an `extra` with its own "interfaces" would take the place of the bulk pair above.
  description.update(extra);
  auto device = rig.add(description);
  // nullopt stands for a device whose location the platform cannot tell. It is listed all the
  // same, but no location names it.
  device->set_location(std::move(location));
  return device;
}

// Attaches a second simulated board to the rig's bus. It shares the rig's clock, so one advance()
// moves the time of both boards. Boards come out of the list in the order they were attached,
// after the rig's own board, and the expected lists below rely on that.
std::shared_ptr<sim::SimUbootBoard> add_board(SimRig& rig, sim::SimUbootBoardConfig config,
                                              std::string location) {
  auto board = std::make_shared<sim::SimUbootBoard>(std::move(config), rig.clock);
  board->set_location(std::move(location));
  rig.bus->attach(board);
  return board;
}

using Listed = std::tuple<std::optional<std::string>, std::uint16_t, std::uint16_t, bool>;

// A simulated board as listed, running its firmware or in update mode.
Listed running_at(std::optional<std::string> location) {
  return {std::move(location), kSimulatedVendorId, kSimulatedProductId, false};
}
Listed updating_at(std::optional<std::string> location) {
  return {std::move(location), kSimulatedUbootVendorId, kSimulatedUbootProductId, true};
}

// Reduces each entry to a comparable tuple, so that one EXPECT_EQ checks the fields, the number of
// boards and their order together.
std::vector<Listed> listed(const std::vector<AttachedBoard>& boards) {
  std::vector<Listed> list;
  for (const auto& b : boards)
    list.emplace_back(b.location, b.vendor_id, b.product_id, b.in_update_mode);
  return list;
}

// Six devices are attached next to the rig's board or in its place in the list, and two kinds drop
// out: a foreign identity (3-1) and a device whose descriptor cannot be read (3-3). The latter is
// skipped without failing the whole call. A missing location does not drop a board; it is passed
// on as nullopt.
TEST(ListAttachedBoards, RunningBoardsAndBoardsInUpdateModeInListOrder) {
  SimRig rig;
  rig.board->set_location("1-1");
  add_board(rig, uboot_board(), "1-2");
  add_device(rig, "0x1234", "0x5678", "3-1");  // not a JieLi device
  add_device(rig, "0x1544", "0x464b", std::nullopt);
  add_device(rig, "0xda01", "0x0001", "3-2");
  add_device(rig, "0x4c4a", "0x2542", "3-3", {{"descriptor_error", "Io"}});

  auto boards = list_attached_boards(*rig.bus);
  ASSERT_TRUE(boards) << boards.error();
  EXPECT_EQ(listed(*boards), (std::vector<Listed>{running_at("1-1"),
                                                  updating_at("1-2"),
                                                  {std::nullopt, 0x1544, 0x464B, true},
                                                  {"3-2", 0xDA01, 0x0001, false}}));
  // Listing opens nothing.
  EXPECT_EQ(rig.board->open_handles(), 0u);
  EXPECT_TRUE(rig.board->control_requests().empty());

  // A failure of the enumeration itself, unlike that of a single descriptor, ends the call with an
  // error under the "usb enumerate: " prefix.
  rig.bus->set_list_failure(UsbError(UsbError::Kind::Io));
  EXPECT_EQ(list_attached_boards(*rig.bus).error(), "usb enumerate: Input/Output Error");
}

// Boards with an empty location take the lowest free socket. With "a" placed at 1-2, "b" gets 1-1
// and "c", finding 1-1 and 1-2 taken, gets 1-3.
TEST(ListAttachedBoards, TheBoardsOfASimulatedWorldSitInTheirSockets) {
  auto world = std::make_shared<sim::World>(std::make_shared<ManualClock>());
  const std::pair<const char*, std::optional<std::string>> boards[] = {
      {"a", "1-2"},  // placed
      {"b", ""},     // the first free 1-N
      {"c", ""},
      {"d", std::nullopt},  // the platform cannot tell
  };
  for (const auto& [id, location] : boards) {
    auto config = sim::default_board();
    config.id = id;
    config.location = location;
    ASSERT_TRUE(world->attach(config));
  }
  auto usb = sim::SimUsbWorld::make(world);
  auto c = usb->face("c");
  ASSERT_TRUE(c) << c.error();
  (*c)->set_state(SimBoardState::Uboot);

  // By now "c" has gone into update mode. It changes its USB identity but keeps its socket, which
  // is what makes a location usable for following a board across the switch.
  auto listed_boards = list_attached_boards(*usb->bus());
  ASSERT_TRUE(listed_boards) << listed_boards.error();
  // The order is that of attachment, not of location: "a" at 1-2 comes before "b" at 1-1.
  EXPECT_EQ(listed(*listed_boards),
            (std::vector<Listed>{running_at("1-2"), running_at("1-1"), updating_at("1-3"),
                                 running_at(std::nullopt)}));
}

// A product string that cannot be had never removes a device from the list; it only becomes null.
// That covers a failing read (2-1), no string at all (2-2), a refused open (2-3) and bytes that
// are not UTF-8 (2-4), which could not be dumped as JSON.
TEST(ListUbootDevices, EachWithItsProductStringWhenItCanBeRead) {
  SimRig rig;  // running: not listed
  rig.board->set_location("1-1");
  add_board(rig, uboot_board(), "1-2");
  add_device(rig, "0x4c4a", "0x1000", "2-1", {{"product", nullptr}});  // the read fails
  add_device(rig, "0x4c4a", "0x1000", "2-2");                          // no product string
  add_device(rig, "0x1544", "0x464b", std::nullopt, {{"product", "JL-Prog"}});
  add_device(rig, "0x3252", "0x464b", "2-3", {{"product", "locked"}, {"open_error", "Access"}});
  add_device(rig, "0x4c4a", "0x2542", "2-4", {{"product", "bad \xff text"}});

  auto devices = list_uboot_devices(*rig.bus);
  ASSERT_TRUE(devices) << devices.error();
  Json list = Json::array();
  for (const auto& device : *devices)
    list.push_back(to_json(device));
  // Compared as text, so the order of the keys counts as well. The identities appear in decimal:
  // 0x4C4A is 19530, 0x2542 is 9538 and 0x464B is 17995.
  EXPECT_EQ(list.dump(), R"([)"
                         R"({"location":"1-2","vendor_id":19530,"product_id":9538,)"
                         R"("product_string":"UBOOT1.00"},)"
                         R"({"location":"2-1","vendor_id":19530,"product_id":4096,)"
                         R"("product_string":null},)"
                         R"({"location":"2-2","vendor_id":19530,"product_id":4096,)"
                         R"("product_string":null},)"
                         R"({"location":null,"vendor_id":5444,"product_id":17995,)"
                         R"("product_string":"JL-Prog"},)"
                         R"({"location":"2-3","vendor_id":12882,"product_id":17995,)"
                         R"("product_string":null},)"
                         R"({"location":"2-4","vendor_id":19530,"product_id":9538,)"
                         R"("product_string":null}])");
  // Each was opened only for the moment of the read.
  for (const auto& device : rig.bus->devices()) {
    // The loop covers every device on the bus, so a handle left behind after a failed read or a
    // refused open would show here, as would one on the running board.
    EXPECT_EQ(device->open_handles(), 0u);
    EXPECT_EQ(device->claimed_interfaces(), 0u);
  }

  rig.bus->set_list_failure(UsbError(UsbError::Kind::NoMem));
  EXPECT_EQ(list_uboot_devices(*rig.bus).error(), "usb enumerate: Insufficient memory");
}

// A board in update mode at 1-1 and a running one at 1-2.
struct LeaveRig {
  // The empty configuration gives a board that runs its firmware, while the rig's own board is
  // built in update mode.
  LeaveRig() : running(add_board(rig, {}, "1-2")) { rig.board->set_location("1-1"); }

  // Checks that no device on the bus is left open or claimed. The tests call it after successes
  // and failures alike, since an early return is where a handle would most easily be left behind.
  void expect_released() const {
    for (const auto& device : rig.bus->devices()) {
      EXPECT_EQ(device->open_handles(), 0u);
      EXPECT_EQ(device->claimed_interfaces(), 0u);
    }
  }

  // Must stay declared before `running`: members are initialised in the order of declaration, and
  // the initialiser of `running` attaches a board to this rig.
  SimRig rig{uboot_board()};
  std::shared_ptr<sim::SimUbootBoard> running;
};

TEST(LeaveUbootMode, TheBoardRestartsItsFirmwareAfterOneReset) {
  LeaveRig leave;
  // Has the same configuration as the board at 1-1, so only the location can tell the two apart.
  // Its empty command log at the end shows that the choice was made by location, not by identity.
  auto other = add_board(leave.rig, uboot_board(), "1-3");
  ASSERT_TRUE(leave_uboot_mode(*leave.rig.bus, "1-1"));

  auto log = leave.rig.board->command_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].opcode, CMD_RESET);
  // Only the first four parameter bytes are compared. Together with the length of 0 and the flags
  // of 0x00 this describes a command without a data phase.
  EXPECT_EQ(std::vector<std::uint8_t>(log[0].parameters.begin(), log[0].parameters.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(log[0].data_length, 0u);
  EXPECT_EQ(log[0].flags, 0x00);
  leave.expect_released();

  // Restarting takes simulated time. The board stays in Booting until the manual clock is moved,
  // and 300 ms are enough to reach Runtime; no real time is spent.
  EXPECT_EQ(leave.rig.board->state(), SimBoardState::Booting);
  leave.rig.clock->advance(300ms);
  EXPECT_EQ(leave.rig.board->state(), SimBoardState::Runtime);

  // The other boards are left as they were.
  EXPECT_EQ(other->state(), SimBoardState::Uboot);
  EXPECT_TRUE(other->command_log().empty());
  EXPECT_EQ(leave.running->state(), SimBoardState::Runtime);
  EXPECT_TRUE(leave.running->control_requests().empty());
}

// A board may restart before it can answer, so leave_uboot_mode succeeds once the reset is sent.
// The two cases show it from both ends: silence costs no time, and an answer is still waiting in
// the queue afterwards.
TEST(LeaveUbootMode, NoStatusIsAwaitedForTheReset) {
  {
    SCOPED_TRACE("a board that stays silent is not waited for");
    LeaveRig leave;
    leave.rig.board->inject({CMD_RESET, SimCommandFault::Kind::Timeout});
    ASSERT_TRUE(leave_uboot_mode(*leave.rig.bus, "1-1"));
    // The simulated clock has not moved, so no read ran into its timeout.
    EXPECT_EQ(leave.rig.clock->elapsed(), 0ms);
    leave.expect_released();
  }
  {
    SCOPED_TRACE("the status of a refused reset is left unread");
    LeaveRig leave;
    leave.rig.board->inject({CMD_RESET, SimCommandFault::Kind::CswStatus});
    ASSERT_TRUE(leave_uboot_mode(*leave.rig.bus, "1-1"));
    leave.expect_released();
    // The refused reset left the board on the bus in update mode, so it can be opened again to
    // fetch what the earlier call left behind.
    auto device = open_uboot_device(*leave.rig.bus, UsbTarget{"1-1"});
    ASSERT_TRUE(device) << device.error();
    std::array<std::uint8_t, kCswLength> csw{};
    auto read = checked_bulk_read(device->handle.device(), device->endpoint_in, csw, 10);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, kCswLength);
    EXPECT_EQ(csw[12], 1);  // the board's answer to the reset, still queued
  }
}

// Runs each failure against a fresh rig. Errors about finding the board name the requested
// location; errors from USB keep their own text behind the step that failed.
TEST(LeaveUbootMode, FailuresNameTheLocationOrPassThroughAndLeaveNothingOpen) {
  struct Case {
    const char* what;
    std::string location;
    Json failures;                 // on the board in update mode
    std::optional<UsbError> list;  // the device list fails
    // nullopt: the call is expected to succeed in spite of the injected failure.
    std::optional<std::string> error;
  };
  // The location has to match in full: "1" finds nothing although a board sits at 1-1. A board
  // running its firmware at 1-2 gives the same error as an empty socket. A failing release is no
  // error, because the reset has been sent by then.
  const Case cases[] = {
      {"no board there", "9-9", Json::object(), std::nullopt,
       "no board in update mode at USB location 9-9"},
      {"the board there runs its firmware", "1-2", Json::object(), std::nullopt,
       "no board in update mode at USB location 1-2"},
      {"a location is never a prefix", "1", Json::object(), std::nullopt,
       "no board in update mode at USB location 1"},
      {"open refused",
       "1-1",
       {{"open_error", "Access"}},
       std::nullopt,
       "usb open: Access denied (insufficient permissions)"},
      {"claim refused",
       "1-1",
       {{"claim_error", "Busy"}},
       std::nullopt,
       "claim interface 0: Resource busy"},
      {"release refused", "1-1", {{"release_error", "Io"}}, std::nullopt, std::nullopt},
      {"no device list", "1-1", Json::object(), UsbError(UsbError::Kind::Io),
       "usb enumerate: Input/Output Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LeaveRig leave;
    leave.rig.board->set_failures(*sim::parse_usb_failures(c.failures));
    // A refused reset keeps the board on the bus, so a failing release is met.
    leave.rig.board->inject({CMD_RESET, SimCommandFault::Kind::CswStatus});
    // An empty optional leaves the enumeration working; only the last case carries an error here.
    leave.rig.bus->set_list_failure(c.list);
    auto left = leave_uboot_mode(*leave.rig.bus, c.location);
    if (c.error) {
      ASSERT_FALSE(left);
      EXPECT_EQ(left.error(), *c.error);
      // The failures that are reported all come before the reset, so an error means that the board
      // received no command.
      EXPECT_TRUE(leave.rig.board->command_log().empty());
    } else {
      EXPECT_TRUE(left) << left.error();
    }
    // Holds for the refused release too: the interface does not stay claimed and the handle is
    // closed.
    leave.expect_released();
    EXPECT_TRUE(leave.running->control_requests().empty());
    EXPECT_EQ(leave.running->state(), SimBoardState::Runtime);
  }
}

}  // namespace
}  // namespace veltra
