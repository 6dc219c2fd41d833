// `fw_diagnose` and `trigger_dfu` through the command router and the async runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/router.hpp"
#include "sim_rig.hpp"
#include "uboot/commands.hpp"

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
  // Runs one command from dispatch to reply and returns its result as if the call were
  // synchronous: get() blocks, with no time limit, until the callback has filled the promise. The
  // router is built anew for each call, while the runtime is shared by the calls of one test.
  CommandResult call(std::shared_ptr<UsbApi> usb, const std::string& name) {
    CommandRouter router(CommandContext{AppHandle(), std::make_shared<ManagedState>(), &runtime_});
    register_uboot_commands(router, std::move(usb));
    std::promise<CommandResult> done;
    router.dispatch(name, Json::object(), [&](CommandResult result) { done.set_value(result); });
    return done.get_future().get();
  }

  // The command context holds a pointer to it, so it must outlive the routers made in call().
  Runtime runtime_;
};

TEST_F(UbootCommands, DiagnoseResolvesWithTheReport) {
  SimRig rig;
  auto result = call(rig.bus, "fw_diagnose");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->is_string());
  EXPECT_TRUE(result->get<std::string>().starts_with("\ndevice 0x4c4a:0x4155\n  open: OK\n"));

  // A failed listing is still a finished diagnosis: the command resolves and its string says what
  // went wrong. For trigger_dfu a failed listing is an error result, as the next test shows.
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
  // The rig holds references of its own, so the count to return to is measured, not assumed to be
  // one.
  const auto before = rig.bus.use_count();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(call(rig.bus, "fw_diagnose"));
    EXPECT_TRUE(call(rig.bus, "trigger_dfu"));
  }
  // The workers drop their copies just after replying.
  for (int wait = 0; wait < 200 && rig.bus.use_count() != before; ++wait) {
    // At most 200 waits of 5 ms, about a second; the loop ends early once the count is back, and
    // the check below decides.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rig.bus.use_count(), before);
}

TEST_F(UbootCommands, AWorkerThatFailsIsReportedWithTheCommandsPrefix) {
  auto usb = std::make_shared<ThrowingUsb>();
  // The exception must come back as an error result. Only the two ends of its text are fixed, so
  // they are checked separately and the part between them is left open.
  for (const auto& [name, prefix] : {std::pair{"fw_diagnose", "diagnose task: task "},
                                     std::pair{"trigger_dfu", "trigger task: task "}}) {
    auto result = call(usb, name);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
    EXPECT_TRUE(result.error().ends_with(" panicked with message \"driver crashed\""))
        << result.error();
  }
}

}  // namespace
}  // namespace veltra
