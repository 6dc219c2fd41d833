// The UBOOT transport against the simulated board: finding and claiming a device, single
// commands with their CSW checks, framed blocks, and the reboot request.
#include <gtest/gtest.h>

#include <chrono>

#include "sim_rig.hpp"
#include "uboot/crc16.hpp"
#include "uboot/flash.hpp"
#include "uboot/transport.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using sim::SimCommandFault;
using testing::board;
using testing::SimRig;
using testing::uboot_board;

// Default endpoint list for the devices below. Bit 7 of a USB endpoint address gives the
// direction, so 0x81 is bulk IN and 0x01 is bulk OUT, the pair a UBOOT device must offer.
const Json kBulkPair = Json::parse(R"([{"address": "0x81", "type": "bulk"},
                                       {"address": "0x01", "type": "bulk"}])");

// Describes a device with one class 8 interface, for SimRig::add to parse. "interfaces" is an
// array of interfaces, each itself an array of alternate settings, hence the two nested arrays
// even for a single setting. The result is plain JSON, so a test can add a key such as
// "open_error" before attaching it.
Json mass_storage(const char* vid, const char* pid, Json endpoints = kBulkPair) {
  return {
      {"vendor_id", vid},
      {"product_id", pid},
      {"interfaces", Json::array({Json::array(
                         {{{"number", 0}, {"class", 8}, {"endpoints", std::move(endpoints)}}})})}};
}

// The board starts in UBOOT mode, so the open finds it without a reboot request. Claim count and
// handle count are checked separately after the release, because giving back the interface and
// closing the handle are two steps.
TEST(OpenUbootDevice, ClaimsTheMassStorageInterfaceAndReleasesIt) {
  SimRig rig(uboot_board());
  auto device = open_uboot_device(*rig.bus);
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->interface_number, 0);
  EXPECT_EQ(device->endpoint_in, 0x81);
  EXPECT_EQ(device->endpoint_out, 0x01);
  EXPECT_EQ(device->write_chunk, 512u);
  // Opening sends no command, so no tag has been used yet; the first command will carry tag 1.
  EXPECT_EQ(device->tag, 0u);
  EXPECT_EQ(rig.board->claimed_interfaces(), 1u);
  release_uboot_device(std::move(*device));
  EXPECT_EQ(rig.board->claimed_interfaces(), 0u);
  EXPECT_EQ(rig.board->open_handles(), 0u);
}

// Each case adds one device next to a board that runs its firmware. The board never qualifies, so
// a successful open can only come from the device in the table.
TEST(OpenUbootDevice, WhichDevicesQualify) {
  struct Case {
    const char* what;
    Json device;
    std::optional<std::pair<int, int>> endpoints;  // nullopt: not a UBOOT device
  };
  // Vendor and product id are judged together: 0x4c4a qualifies with 0x1000 but not with 0x1234.
  // Among several bulk endpoints the last of each direction wins: 0x81, 0x01, 0x82, 0x83
  // (interrupt, ignored), 0x02 gives 0x82 and 0x02. An alternate setting without endpoints does
  // not rule out the next one of the same interface.
  const Case cases[] = {
      {"0x4C4A:0x1000", mass_storage("0x4c4a", "0x1000"), std::pair(0x81, 0x01)},
      {"0x3252:0x464B", mass_storage("0x3252", "0x464b"), std::pair(0x81, 0x01)},
      {"dongle 0x1544:0x464B", mass_storage("0x1544", "0x464b"), std::pair(0x81, 0x01)},
      {"0x4C4A:0x1234", mass_storage("0x4c4a", "0x1234"), std::nullopt},
      {"runtime vendor 0x5A10", mass_storage("0x5a10", "0x2542"), std::nullopt},
      {"only a bulk IN endpoint",
       mass_storage("0x4c4a", "0x2542", Json::parse(R"([{"address": "0x81", "type": "bulk"}])")),
       std::nullopt},
      {"interrupt endpoints",
       mass_storage("0x4c4a", "0x2542", Json::parse(R"([{"address": "0x81", "type": "interrupt"},
                                                         {"address": "0x01", "type": "interrupt"}])")),
       std::nullopt},
      {"the last bulk IN and OUT",
       mass_storage("0x4c4a", "0x2542", Json::parse(R"([{"address": "0x81", "type": "bulk"},
                                                         {"address": "0x01", "type": "bulk"},
                                                         {"address": "0x82", "type": "bulk"},
                                                         {"address": "0x83", "type": "interrupt"},
                                                         {"address": "0x02", "type": "bulk"}])")),
       std::pair(0x82, 0x02)},
      {"not class 8",
       Json::parse(R"({"vendor_id": "0x4c4a", "product_id": "0x2542", "interfaces": [[
           {"number": 0, "class": 3, "endpoints": [{"address": "0x81", "type": "bulk"},
                                                   {"address": "0x01", "type": "bulk"}]}]]})"),
       std::nullopt},
      {"second alternate setting qualifies",
       Json::parse(R"({"vendor_id": "0x4c4a", "product_id": "0x2542", "interfaces": [[
           {"number": 1, "class": 8, "endpoints": []},
           {"number": 1, "alternate": 1, "class": 8,
            "endpoints": [{"address": "0x85", "type": "bulk"}, {"address": "0x04", "type": "bulk"}]}]]})"),
       std::pair(0x85, 0x04)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimRig rig;  // the board runs its firmware: not a UBOOT device
    rig.add(c.device);
    auto device = open_uboot_device(*rig.bus);
    // A device that does not qualify is passed over, so the caller sees the general "no device"
    // text and no reason for the rejection. The continue keeps the checks below from reading an
    // endpoint pair the case does not have.
    if (!c.endpoints) {
      ASSERT_FALSE(device);
      EXPECT_EQ(device.error(), contract::text::no_uboot_device);
      continue;
    }
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->endpoint_in, c.endpoints->first);
    EXPECT_EQ(device->endpoint_out, c.endpoints->second);
  }
}

TEST(OpenUbootDevice, Failures) {
  {
    SCOPED_TRACE("no device list");
    SimRig rig(uboot_board());
    // The listing fails although a UBOOT board is attached, so the error must be reported as a
    // failed enumeration and not as a missing device.
    rig.bus->set_list_failure(UsbError(UsbError::Kind::Io));
    EXPECT_EQ(open_uboot_device(*rig.bus).error(), "usb enumerate: Input/Output Error");
  }
  {
    SCOPED_TRACE("the first candidate cannot be opened; the second is not tried");
    SimRig rig;
    auto refused = mass_storage("0x4c4a", "0x2542");
    refused["open_error"] = "Access";
    // Attach order is list order, so the refusing device comes first. The second one would
    // qualify, yet the open error is returned: once a candidate has been chosen, failing to open
    // it ends the search.
    rig.add(refused);
    rig.add(mass_storage("0x4c4a", "0x1000"));
    EXPECT_EQ(open_uboot_device(*rig.bus).error(),
              "usb open: Access denied (insufficient permissions)");
  }
  {
    SCOPED_TRACE("claim refused: the handle is closed again");
    SimRig rig(uboot_board());
    // The open succeeds and the claim then fails. No device is returned to the caller, so
    // open_uboot_device itself has to close the handle, which the count below confirms.
    rig.board->set_failures(*sim::parse_usb_failures({{"claim_error", "Busy"}}));
    EXPECT_EQ(open_uboot_device(*rig.bus).error(), "claim interface 0: Resource busy");
    EXPECT_EQ(rig.board->open_handles(), 0u);
  }
  {
    SCOPED_TRACE("a candidate without a readable configuration is skipped");
    SimRig rig;
    auto broken = mass_storage("0x4c4a", "0x2542");
    // An unreadable configuration is handled unlike a refused open: the device cannot be
    // recognised as a candidate, so the search moves on and takes the second one.
    broken["config_error"] = "Io";
    rig.add(broken);
    rig.add(mass_storage("0x4c4a", "0x1000"));
    EXPECT_TRUE(open_uboot_device(*rig.bus));
  }
}

// Three commands go out and the middle one is made to fail. Its tag 2 is not reused: the third
// command carries 3. Reusing a tag would let a late CSW of the failed command pass for the answer
// to the next one.
TEST(UbootCommand, TagsCountUpAndAFailedCommandConsumesItsTag) {
  SimRig rig(uboot_board());
  auto device = open_uboot_device(*rig.bus);
  ASSERT_TRUE(device);
  EXPECT_TRUE(uboot_command(*device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, 16, true));
  // The injected fault hits one command and is then used up, which is why the same query succeeds
  // again right after it.
  rig.board->inject({CMD_QUERY_CHUNK_SIZE, SimCommandFault::Kind::CswStatus});
  EXPECT_FALSE(uboot_command(*device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, 16, true));
  EXPECT_TRUE(uboot_command(*device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, 16, true));
  auto log = rig.board->command_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].tag, 1u);
  EXPECT_EQ(log[1].tag, 2u);
  EXPECT_EQ(log[2].tag, 3u);
  // The field holds the last tag sent, not the next one to send.
  EXPECT_EQ(device->tag, 3u);
}

// Checks the raw bytes of the CBW. It is 31 bytes long: a 15-byte header, then a 16-byte command
// block at offsets 15 to 30. The rig is set not to need a loader, so an erase can be sent straight
// after opening.
TEST(UbootCommand, TheBoardSeesTheCommandBlockAsSent) {
  SimRig rig(board(R"({"start_in_uboot": true, "needs_loader": false})"));
  auto device = open_uboot_device(*rig.bus);
  ASSERT_TRUE(device);
  const std::uint8_t offset[] = {0x00, 0x01, 0x00, 0x00};
  ASSERT_TRUE(uboot_command(*device, CMD_ERASE_SECTOR, offset, std::nullopt, 16, true));
  auto record = rig.board->command_log().at(0);
  EXPECT_EQ(record.opcode, CMD_ERASE_SECTOR);
  // The length is the 16 bytes of data-in asked for in the call, and flag 0x80 marks the data
  // phase as device to host.
  EXPECT_EQ(record.data_length, 16u);
  EXPECT_EQ(record.flags, 0x80);
  // The opcode is sent high byte first: 0xfb01 becomes 0xFB at offset 15 and 0x01 at 16. The four
  // parameter bytes follow unchanged at 17 to 20.
  EXPECT_EQ(record.cbw[15], 0xFB);
  EXPECT_EQ(record.cbw[16], 0x01);
  EXPECT_EQ(std::vector<std::uint8_t>(record.cbw.begin() + 17, record.cbw.begin() + 21),
            std::vector<std::uint8_t>(std::begin(offset), std::end(offset)));
  // The parameters fill 4 of the 14 bytes after the opcode; the other ten are padded with 0xFF,
  // not zero.
  for (std::size_t i = 21; i < 31; ++i)
    EXPECT_EQ(record.cbw[i], 0xFF) << i;
}

// Each fault strikes in one phase of a command, and the error text names that phase: CBW write,
// data IN or CSW read. This lets a maintainer tell from the message how far the command got.
TEST(UbootCommand, StatusAndTransferFailures) {
  using Kind = SimCommandFault::Kind;
  struct Case {
    const char* what;
    SimCommandFault fault;
    std::uint32_t data_in;  // data-in length of the command (0: none)
    std::string error;
    // Time that passes on the stepping clock, not real time. It shows which timeout applied: 5
    // seconds in the data phase, 3 seconds while waiting for the status.
    std::chrono::milliseconds waited;
  };
  // CMD_RUN_RAM is used with no data phase, so the same stall or silence that hits "data IN" for a
  // query shows up at the CSW read instead. A CSW that is too short is reported as a bad
  // signature, while one that is too long already fails in the transfer with an overflow.
  const Case cases[] = {
      {"12-byte CSW", {CMD_QUERY_CHUNK_SIZE, Kind::ShortCsw}, 16, "bad CSW signature", 0ms},
      {"CSW starting USBC",
       {CMD_QUERY_CHUNK_SIZE, Kind::WrongCswSignature},
       16,
       "bad CSW signature",
       0ms},
      {"noise for a CSW", {CMD_QUERY_CHUNK_SIZE, Kind::GarbageCsw}, 16, "bad CSW signature", 0ms},
      {"CSW of the previous command",
       {CMD_QUERY_CHUNK_SIZE, Kind::WrongCswTag},
       16,
       "CSW tag mismatch: 0x1 != 0x2",
       0ms},
      {"command failed",
       {CMD_ERASE_SECTOR, Kind::CswStatus, 1, 1},
       16,
       "command 0xfb01 failed, CSW status 1",
       0ms},
      {"status 2",
       {CMD_QUERY_CHUNK_SIZE, Kind::CswStatus, 1, 2},
       16,
       "command 0xfc14 failed, CSW status 2",
       0ms},
      {"oversized CSW", {CMD_QUERY_CHUNK_SIZE, Kind::OversizedCsw}, 16, "CSW read: Overflow", 0ms},
      {"stalled data phase", {CMD_QUERY_CHUNK_SIZE, Kind::Stall}, 16, "data IN: Pipe error", 0ms},
      {"stalled status", {CMD_RUN_RAM, Kind::Stall}, 0, "CSW read: Pipe error", 0ms},
      {"silent in the data phase",
       {CMD_QUERY_CHUNK_SIZE, Kind::Timeout},
       16,
       "data IN: Operation timed out",
       5000ms},
      {"silent before the status",
       {CMD_RUN_RAM, Kind::Timeout},
       0,
       "CSW read: Operation timed out",
       3000ms},
      {"gone",
       {CMD_QUERY_CHUNK_SIZE, Kind::Vanish},
       16,
       "CBW write: No such device (it may have been disconnected)",
       0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimRig rig(board(R"({"start_in_uboot": true, "needs_loader": false})"));
    auto device = open_uboot_device(*rig.bus);
    ASSERT_TRUE(device);
    // A good command first uses tag 1, so the faulty one carries tag 2. The stale-CSW case depends
    // on this: the board answers with the previous tag, giving "0x1 != 0x2".
    ASSERT_TRUE(uboot_command(*device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, 16, true));
    rig.board->inject(c.fault);
    const auto before = rig.clock->elapsed();
    const std::uint8_t offset[] = {0, 0, 0, 0};
    // The span does not own its bytes, so the offset array is declared outside the if and outlives
    // the call. Commands other than the erase are sent with no parameters.
    std::span<const std::uint8_t> parameters;
    if (c.fault.opcode == CMD_ERASE_SECTOR) parameters = offset;
    auto result = uboot_command(*device, c.fault.opcode, parameters, std::nullopt, c.data_in, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(rig.clock->elapsed() - before, c.waited);
    // Releasing must also work after a failed command, even when the board has vanished, and must
    // leave no handle open.
    release_uboot_device(std::move(*device));
    EXPECT_EQ(rig.board->open_handles(), 0u);
  }
}

TEST(UbootCommand, DataOutFailuresAndShortReplies) {
  SimRig rig(board(R"({"start_in_uboot": true, "needs_loader": false})"));
  auto device = open_uboot_device(*rig.bus);
  ASSERT_TRUE(device);
  // A stall while the block is being sent leaves the OUT endpoint halted. The test clears the halt
  // itself before going on, because the next CBW uses the same endpoint.
  rig.board->inject({CMD_WRITE_FLASH, SimCommandFault::Kind::Stall});
  std::vector<std::uint8_t> block(512, 0x5A);
  EXPECT_EQ(uboot_write_block(*device, CMD_WRITE_FLASH, 0, block).error(), "data OUT: Pipe error");

  (void)device->handle->clear_halt(device->endpoint_out);
  // The last field sets how many data bytes the board returns. A reply of 4 bytes where 16 were
  // asked for is no error: the result is cut to the bytes received, so callers must check its size
  // before reading fields from it.
  rig.board->inject({CMD_QUERY_CHUNK_SIZE, SimCommandFault::Kind::ShortDataIn, 1, 1, 4});
  auto reply = uboot_command(*device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, 16, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (std::vector<std::uint8_t>{0x00, 0x00, 0x10, 0x00}));

  // With the last argument false the call does not check a status, and the data phase still
  // returns its 16 bytes.
  auto without_status = uboot_command(*device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, 16, false);
  ASSERT_TRUE(without_status);
  EXPECT_EQ(without_status->size(), 16u);
}

TEST(UbootCommand, EndpointDirectionsAreCheckedBeforeTheBus) {
  SimRig rig(uboot_board());
  auto device = open_uboot_device(*rig.bus);
  ASSERT_TRUE(device);
  // After the swap the OUT endpoint is 0x81, which has the IN bit set. The direction check refuses
  // it before a transfer starts, so the board logs no command.
  std::swap(device->endpoint_in, device->endpoint_out);
  EXPECT_EQ(uboot_command(*device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, 16, true).error(),
            "CBW write: Invalid parameter");
  EXPECT_TRUE(rig.board->command_log().empty());
  std::array<std::uint8_t, 13> buffer{};
  EXPECT_EQ(checked_bulk_read(device->handle.device(), 0x01, buffer, 10).error().kind(),
            UsbError::Kind::InvalidParam);
  // The tag is taken before the CBW is written, so even a command that never reached the bus has
  // used one up.
  EXPECT_EQ(device->tag, 1u);
}

// A handle that answers every bulk transfer with one scripted outcome.
class ScriptedHandle final : public UsbDeviceHandle {
 public:
  // Stores one outcome and returns a copy of it for each bulk call, whatever the endpoint, buffer
  // or timeout. That allows pairs of error and byte count to be tested directly. The other methods
  // report plain success to satisfy the interface.
  explicit ScriptedHandle(UsbBulkOutcome outcome) : outcome_(std::move(outcome)) {}
  UsbResult<UsbDeviceDescriptor> device_descriptor() override { return UsbDeviceDescriptor{}; }
  UsbResult<int> get_configuration() override { return 1; }
  UsbStatus set_configuration(int) override { return {}; }
  UsbStatus set_auto_detach_kernel_driver(bool) override { return {}; }
  UsbResult<bool> kernel_driver_active(std::uint8_t) override { return false; }
  UsbStatus detach_kernel_driver(std::uint8_t) override { return {}; }
  UsbStatus claim_interface(std::uint8_t) override { return {}; }
  UsbStatus release_interface(std::uint8_t) override { return {}; }
  UsbStatus clear_halt(std::uint8_t) override { return {}; }
  UsbBulkOutcome bulk_write(std::uint8_t, std::span<const std::uint8_t>, unsigned) override {
    return outcome_;
  }
  UsbBulkOutcome bulk_read(std::uint8_t, std::span<std::uint8_t>, unsigned) override {
    return outcome_;
  }
  UsbResult<std::size_t> control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                                          std::span<std::uint8_t>, unsigned) override {
    return std::size_t{0};
  }
  UsbResult<std::string> string_descriptor_ascii(std::uint8_t, std::size_t) override {
    return std::string();
  }

 private:
  UsbBulkOutcome outcome_;
};

TEST(BulkTransfer, ATimeoutOrInterruptionThatMovedBytesCountsAsSuccess) {
  using Kind = UsbError::Kind;
  struct Case {
    std::optional<Kind> error;
    std::size_t moved;
    std::optional<std::size_t> accepted;  // nullopt: the error is reported
  };
  // Bytes moved turn an error into success for Timeout and Interrupted alone: a timeout after 4
  // bytes yields 4, after 0 bytes it stays a timeout. Pipe and Overflow are reported even when
  // bytes arrived. No error with 0 bytes is a valid empty transfer.
  const Case cases[] = {
      {std::nullopt, 13, 13},
      {std::nullopt, 0, 0},
      {Kind::Timeout, 4, 4},
      {Kind::Interrupted, 1, 1},
      {Kind::Timeout, 0, std::nullopt},
      {Kind::Interrupted, 0, std::nullopt},
      {Kind::Pipe, 5, std::nullopt},
      {Kind::Overflow, 13, std::nullopt},
  };
  for (const auto& c : cases) {
    UsbBulkOutcome outcome{c.error ? UsbStatus(usb_fail(*c.error)) : UsbStatus{}, c.moved};
    ScriptedHandle handle(outcome);
    std::array<std::uint8_t, 16> buffer{};
    // Read and write are given the same outcome, since both must follow the same rule.
    auto read = checked_bulk_read(handle, 0x81, buffer, 50);
    auto written = checked_bulk_write(handle, 0x01, buffer, 50);
    if (c.accepted) {
      ASSERT_TRUE(read) << c.moved;
      EXPECT_EQ(*read, *c.accepted);
      EXPECT_EQ(*written, *c.accepted);
    } else {
      ASSERT_FALSE(read) << c.moved;
      EXPECT_EQ(read.error().kind(), *c.error);
      EXPECT_EQ(written.error().kind(), *c.error);
    }
  }
}

TEST(UbootWriteBlock, TheBoardChecksTheFrame) {
  SimRig rig(uboot_board());
  auto device = open_uboot_device(*rig.bus);
  ASSERT_TRUE(device);
  std::vector<std::uint8_t> block(512);
  // The pattern wraps at 256 (i = 86 gives 258, stored as 2), so the bytes vary and a wrong CRC
  // cannot hide behind a constant block.
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_TRUE(uboot_write_block(*device, CMD_WRITE_RAM, 0x12000, block));
  auto record = rig.board->command_log().at(0);
  EXPECT_EQ(record.status, 0);
  EXPECT_EQ(record.data_received, 512u);
  EXPECT_EQ(rig.board->crc_errors(), 0u);

  // The same block with a CRC that does not match is refused by the board.
  auto parameters = block_parameters(0x12200, block);
  // Flipping one bit is certain to change the CRC. The frame is sent with uboot_command because
  // uboot_write_block builds its own parameters and would send a matching CRC.
  parameters[7] ^= 0x01;
  EXPECT_EQ(uboot_command(*device, CMD_WRITE_RAM, parameters, block, 0, true).error(),
            "command 0xfb06 failed, CSW status 1");
  EXPECT_EQ(rig.board->crc_errors(), 1u);
}

TEST(TriggerUboot, AsksEveryRunningJieliBoardAndSkipsUbootOnes) {
  SimRig rig;  // the board runs its firmware as 0x4C4A:0x4155
  auto other_runtime = rig.add(mass_storage("0x4c4a", "0x1234"));
  auto uboot = rig.add(mass_storage("0x1544", "0x2542"));
  auto foreign = rig.add(mass_storage("0x1234", "0x5678"));
  // A device that refuses to be opened receives no request, and the call still succeeds: one
  // refusal does not stop the others from being asked.
  auto refused = mass_storage("0xda01", "0x0001");
  refused["open_error"] = "Access";
  auto unopenable = rig.add(refused);

  ASSERT_TRUE(trigger_uboot(*rig.bus));
  // The casts give both pointers the same base type, which the braced list needs for its element
  // type to be deduced.
  for (const auto* device : {static_cast<sim::SimUsbDevice*>(rig.board.get()),
                             static_cast<sim::SimUsbDevice*>(other_runtime.get())}) {
    auto requests = device->control_requests();
    ASSERT_EQ(requests.size(), 1u);
    // In the USB setup packet 0x83 means device to host, standard type, recipient "other". With
    // length 0 there is no data to return; the request itself is the signal.
    EXPECT_EQ(requests[0].request_type, 0x83);
    EXPECT_EQ(requests[0].request, 0x00);
    EXPECT_EQ(requests[0].value, 0x00FC);
    EXPECT_EQ(requests[0].index, 0x00FE);
    EXPECT_EQ(requests[0].length, 0u);
    EXPECT_EQ(device->open_handles(), 0u);
  }
  EXPECT_TRUE(uboot->control_requests().empty());
  EXPECT_TRUE(foreign->control_requests().empty());
  EXPECT_TRUE(unopenable->control_requests().empty());

  // The board leaves at once and returns as a UBOOT device after its delay.
  EXPECT_EQ(rig.board->state(), sim::SimBoardState::Leaving);
  // The state changes with simulated time, so advancing the clock is enough and the test never
  // sleeps.
  rig.clock->advance(300ms);
  EXPECT_EQ(rig.board->state(), sim::SimBoardState::Uboot);
}

// Finding no board to ask counts as success, so a host may call this when the board is already in
// UBOOT mode. Failing to get the device list is an error.
TEST(TriggerUboot, NothingToAskAndNoDeviceList) {
  SimRig rig(uboot_board());
  EXPECT_TRUE(trigger_uboot(*rig.bus));
  EXPECT_TRUE(rig.board->control_requests().empty());
  rig.bus->set_list_failure(UsbError(UsbError::Kind::NoMem));
  EXPECT_EQ(trigger_uboot(*rig.bus).error(), "usb enumerate: Insufficient memory");
}

// Two running boards (rig.board in socket 1-1, `second` in 1-2) and UBOOT devices: one whose
// socket the platform cannot tell (listed first), one at 2-1 that refuses to be opened, one at
// 2-2.
struct TargetedBus {
  // The devices are attached in the order in which all() returns them. The one without a location
  // stands before the refusing and the wanted one, so a search for "2-2" has to pass both.
  TargetedBus()
      : second(std::make_shared<sim::SimUbootBoard>(sim::SimUbootBoardConfig{}, rig.clock)) {
    rig.board->set_location("1-1");
    second->set_location("1-2");
    rig.bus->attach(second);
    unknown = rig.add(mass_storage("0x4c4a", "0x1000"));
    auto refused = mass_storage("0x4c4a", "0x2542");
    refused["open_error"] = "Access";
    refusing = rig.add(refused);
    refusing->set_location("2-1");
    wanted = rig.add(mass_storage("0x1544", "0x464b"));
    wanted->set_location("2-2");
  }

  // The order matters: Case::opened in the test below is an index into this list, with 2 for the
  // unknown location and 4 for the device at 2-2.
  std::vector<sim::SimUsbDevice*> all() const {
    return {rig.board.get(), second.get(), unknown.get(), refusing.get(), wanted.get()};
  }

  // Must stay declared before `second`: members are initialised in declaration order, and the
  // constructor builds `second` with rig.clock.
  SimRig rig;
  std::shared_ptr<sim::SimUbootBoard> second;
  std::shared_ptr<sim::SimStaticUsbDevice> unknown, refusing, wanted;
};

TEST(OpenUbootDevice, ATargetOpensAndClaimsOnlyTheDeviceAtItsLocation) {
  struct Case {
    // No value means no restriction. An empty string is a restriction that nothing matches, not
    // even the device whose location is unknown.
    std::optional<std::string> location;
    int opened;         // index into TargetedBus::all(); -1: none
    std::string error;  // when none is opened
  };
  // For "2-1" the caller gets the open error of the device it asked for; the search does not fall
  // back to another UBOOT device.
  const Case cases[] = {
      {std::nullopt, 2, ""},  // every device: the first one listed
      {"2-2", 4, ""},         // past a device of unknown location and a refusing one
      {"2-1", -1, "usb open: Access denied (insufficient permissions)"},
      {"1-2", -1, contract::text::no_uboot_device},  // a running board is no UBOOT device
      {"9-9", -1, contract::text::no_uboot_device},
      {"", -1, contract::text::no_uboot_device},  // an unknown location is not an empty one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.value_or("(any)"));
    TargetedBus bus;
    auto device = open_uboot_device(*bus.rig.bus, UsbTarget{c.location});
    ASSERT_EQ(device.has_value(), c.opened >= 0) << (device ? "" : device.error());
    if (!device) {
      EXPECT_EQ(device.error(), c.error);
    }
    const auto all = bus.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // One handle and one claim are expected on the chosen device and none elsewhere. With opened
      // = -1 no index matches, so every device must be untouched. The cast keeps the comparison
      // signed.
      const std::size_t expected = static_cast<int>(i) == c.opened ? 1 : 0;
      EXPECT_EQ(all[i]->open_handles(), expected) << i;
      EXPECT_EQ(all[i]->claimed_interfaces(), expected) << i;
      EXPECT_TRUE(all[i]->control_requests().empty()) << i;
    }
    if (device) release_uboot_device(std::move(*device));
    for (const auto* each : all) {
      EXPECT_EQ(each->open_handles(), 0u);
      EXPECT_EQ(each->claimed_interfaces(), 0u);
    }
  }
}

// The reboot request uses the same location rule as opening, but applied to running boards:
// without a target all three are asked, with one at most the board in that socket.
TEST(TriggerUboot, ATargetAsksOnlyTheRunningBoardAtItsLocation) {
  struct Case {
    std::optional<std::string> location;
    std::vector<bool> asked;  // rig.board, second, a running device of unknown location
  };
  const Case cases[] = {
      {std::nullopt, {true, true, true}},
      {"1-2", {false, true, false}},
      {"1-1", {true, false, false}},
      {"2-2", {false, false, false}},  // a UBOOT device sits there
      {"9-9", {false, false, false}},
      {"", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location.value_or("(any)"));
    TargetedBus bus;
    // A running device with no location set. It is asked when there is no target and left alone
    // for any given location, including the empty one.
    auto unknown_runtime = bus.rig.add(mass_storage("0x5a10", "0x0001"));
    ASSERT_TRUE(trigger_uboot(*bus.rig.bus, UsbTarget{c.location}));
    const std::vector<sim::SimUsbDevice*> runtime = {bus.rig.board.get(), bus.second.get(),
                                                     unknown_runtime.get()};
    for (std::size_t i = 0; i < runtime.size(); ++i) {
      EXPECT_EQ(runtime[i]->control_requests().size(), c.asked[i] ? 1u : 0u) << i;
      EXPECT_EQ(runtime[i]->open_handles(), 0u) << i;
    }
    for (const auto* uboot : {bus.unknown.get(), bus.refusing.get(), bus.wanted.get()})
      EXPECT_TRUE(uboot->control_requests().empty());
    // The boards asked leave and come back as UBOOT devices; the others keep running.
    bus.rig.clock->advance(300ms);
    // Checks the effect as well as the request: after 300 ms an asked board has become a UBOOT
    // device, while a board that was not asked is still running its firmware.
    EXPECT_EQ(bus.rig.board->state(),
              c.asked[0] ? sim::SimBoardState::Uboot : sim::SimBoardState::Runtime);
    EXPECT_EQ(bus.second->state(),
              c.asked[1] ? sim::SimBoardState::Uboot : sim::SimBoardState::Runtime);
  }
}

}  // namespace
}  // namespace veltra
