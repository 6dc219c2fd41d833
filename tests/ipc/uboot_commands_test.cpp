// The USB-side commands through the command router and the async runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "ipc/uboot_commands.hpp"
#include "shell/router.hpp"
#include "uboot/sim_rig.hpp"

namespace veltra {
namespace {

using testing::SimRig;

// A backend whose device list throws, as a crashing driver would.
class ThrowingUsb final : public UsbApi {
 public:
  UsbResult<UsbDeviceList> device_list() override { throw std::runtime_error("driver crashed"); }
};

class UbootCommands : public ::testing::Test {
 protected:
  CommandResult call(std::shared_ptr<UsbApi> usb, const std::string& name,
                     Json args = Json::object()) {
    CommandRouter router(CommandContext{AppHandle(), std::make_shared<ManagedState>(), &runtime_});
    register_uboot_commands(router, std::move(usb));
    std::promise<CommandResult> done;
    router.dispatch(name, std::move(args), [&](CommandResult result) { done.set_value(result); });
    return done.get_future().get();
  }

  Runtime runtime_;
};

TEST_F(UbootCommands, DiagnoseResolvesWithTheReport) {
  SimRig rig;
  auto result = call(rig.bus, "fw_diagnose");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->is_string());
  EXPECT_NE(result->get<std::string>().find("\n" + testing::simulated_device_line(false) +
                                            "\n  open: OK\n"),
            std::string::npos);

  rig.bus->set_list_failure(UsbError(UsbError::Kind::Io));
  EXPECT_EQ(*call(rig.bus, "fw_diagnose"), Json("usb enumerate failed: Input/Output Error"));
}

TEST_F(UbootCommands, TriggerResolvesWithNullAndTheBoardLeaves) {
  SimRig rig;
  auto result = call(rig.bus, "trigger_dfu");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(rig.board->state(), sim::SimBoardState::Leaving);

  SimRig none(testing::uboot_board());
  EXPECT_TRUE(call(none.bus, "trigger_dfu")->is_null());  // nothing to ask: still null

  rig.bus->set_list_failure(UsbError(UsbError::Kind::NoMem));
  EXPECT_EQ(call(rig.bus, "trigger_dfu").error(), "usb enumerate: Insufficient memory");
}

TEST_F(UbootCommands, TheBackendIsHeldOnlyWhileACommandRuns) {
  SimRig rig;
  const auto before = rig.bus.use_count();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(call(rig.bus, "fw_diagnose"));
    EXPECT_TRUE(call(rig.bus, "trigger_dfu"));
  }
  // The workers drop their copies just after replying.
  for (int wait = 0; wait < 200 && rig.bus.use_count() != before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rig.bus.use_count(), before);
}

TEST_F(UbootCommands, AWorkerThatFailsIsReportedWithTheCommandsPrefix) {
  auto usb = std::make_shared<ThrowingUsb>();
  const std::tuple<const char*, Json, const char*> commands[] = {
      {"fw_diagnose", Json::object(), "diagnose task: task "},
      {"trigger_dfu", Json::object(), "trigger task: task "},
      {"trigger_dfu", {{"device", "1-1"}}, "trigger task: task "},
      {"list_uboot_devices", Json::object(), "list task: task "},
      {"leave_uboot_mode", {{"device", "1-1"}}, "leave task: task "},
  };
  for (const auto& [name, args, prefix] : commands) {
    SCOPED_TRACE(name);
    auto result = call(usb, name, args);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    EXPECT_TRUE(result.error().ends_with(" panicked with message \"driver crashed\""))
        << result.error();
  }
}

// Running boards at 1-1 (rig.board) and 1-2, and a board in update mode at 1-3.
struct ThreeBoards {
  ThreeBoards() {
    rig.board->set_location("1-1");
    second->set_location("1-2");
    updating->set_location("1-3");
    rig.bus->attach(second);
    rig.bus->attach(updating);
  }

  // The reboot requests each board received, in the order above.
  std::vector<std::size_t> asked() const {
    return {rig.board->control_requests().size(), second->control_requests().size(),
            updating->control_requests().size()};
  }

  SimRig rig;
  std::shared_ptr<sim::SimUbootBoard> second =
      std::make_shared<sim::SimUbootBoard>(sim::SimUbootBoardConfig{}, rig.clock);
  std::shared_ptr<sim::SimUbootBoard> updating =
      std::make_shared<sim::SimUbootBoard>(testing::uboot_board(), rig.clock);
};

TEST_F(UbootCommands, TriggerWithADeviceAsksOnlyTheBoardThere) {
  struct Case {
    Json args;
    std::optional<std::string> error;  // nullopt: resolves with null
    std::vector<std::size_t> asked;
  };
  const Case cases[] = {
      {{{"device", "1-2"}}, std::nullopt, {0, 1, 0}},
      {{{"device", "1-1"}}, std::nullopt, {1, 0, 0}},
      {{{"device", nullptr}}, std::nullopt, {1, 1, 0}},  // as without one: every running board
      {{{"device", "1-3"}}, "the board at USB location 1-3 is already in update mode", {0, 0, 0}},
      {{{"device", "9-9"}}, "no board at USB location 9-9", {0, 0, 0}},
      {{{"device", 12}},
       "invalid args `device` for command `trigger_dfu`: invalid type: integer `12`, expected a "
       "string",
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ThreeBoards boards;
    auto result = call(boards.rig.bus, "trigger_dfu", c.args);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(result->is_null());
    }
    EXPECT_EQ(boards.asked(), c.asked);
    EXPECT_EQ(boards.second->state(),
              c.asked[1] ? sim::SimBoardState::Leaving : sim::SimBoardState::Runtime);
    EXPECT_EQ(boards.updating->state(), sim::SimBoardState::Uboot);
  }
}

TEST_F(UbootCommands, ListUbootDevicesResolvesWithTheBoardsInUpdateMode) {
  ThreeBoards boards;
  auto result = call(boards.rig.bus, "list_uboot_devices");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(
      result->dump(),
      R"([{"location":"1-3","vendor_id":19530,"product_id":9538,"product_string":"UBOOT1.00"}])");
  EXPECT_EQ(boards.updating->open_handles(), 0u);

  SimRig none;  // a running board only
  EXPECT_EQ(*call(none.bus, "list_uboot_devices"), Json::array());

  boards.rig.bus->set_list_failure(UsbError(UsbError::Kind::Io));
  EXPECT_EQ(call(boards.rig.bus, "list_uboot_devices").error(),
            "usb enumerate: Input/Output Error");
}

TEST_F(UbootCommands, LeaveUbootModeResetsTheBoardAtTheDevice) {
  ThreeBoards boards;
  EXPECT_EQ(call(boards.rig.bus, "leave_uboot_mode").error(),
            "invalid args `device` for command `leave_uboot_mode`: command leave_uboot_mode "
            "missing required key device");
  EXPECT_EQ(call(boards.rig.bus, "leave_uboot_mode", {{"device", nullptr}}).error(),
            "invalid args `device` for command `leave_uboot_mode`: invalid type: null, expected a "
            "string");
  EXPECT_EQ(call(boards.rig.bus, "leave_uboot_mode", {{"device", "1-2"}}).error(),
            "no board in update mode at USB location 1-2");
  EXPECT_TRUE(boards.updating->command_log().empty());

  auto result = call(boards.rig.bus, "leave_uboot_mode", {{"device", "1-3"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(boards.updating->state(), sim::SimBoardState::Booting);
  EXPECT_EQ(boards.updating->open_handles(), 0u);
  EXPECT_EQ(boards.asked(), (std::vector<std::size_t>{0, 0, 0}));
}

}  // namespace
}  // namespace veltra
