// The HID actor against the simulated board, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/boards.hpp"
#include "hid/hid_actor.hpp"
#include "hid/report_codec.hpp"
#include "ipc/hid_commands.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/shell.hpp"
#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;

// One recorded emit call. The payload is a copy, so it stays valid after the emitter has moved on.
struct Event {
  std::string name;
  Json payload;
};

// Stands in for the front end. The actor emits from its own thread while the test thread reads, so
// the list is guarded by the mutex and the readers hand out copies instead of references.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    // Wakes a test blocked in wait_for, which then counts again. An event of another name wakes it
    // too and simply leaves it waiting.
    changed_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `count` events of this name have been emitted.
  bool wait_for(const std::string& name, std::size_t count = 1) {
    // The limit is 5 s of real time, not of the manual clock, so a missing event makes the
    // caller's assertion fail instead of hanging the run. The count covers the sink's whole life:
    // to await a second event of a name, pass 2, not 1.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return count_locked(name) >= count; });
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> found;
    for (const auto& event : events_) {
      if (event.name == name) found.push_back(event.payload);
    }
    return found;
  }

 private:
  // The caller must already hold mutex_. Locking it here as well would lock a non-recursive mutex
  // twice on one thread.
  std::size_t count_locked(const std::string& name) const {
    return std::ranges::count_if(events_, [&](const Event& e) { return e.name == name; });
  }
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// One simulated HID interface. The product id, interface number and product string are fixed, and
// the expected list entries further down repeat them.
sim::InterfaceConfig interface(std::string path, std::uint16_t vendor, std::uint16_t page) {
  sim::InterfaceConfig config;
  config.record.path = std::move(path);
  config.record.vendor_id = vendor;
  config.record.product_id = 0x0101;
  config.record.usage_page = page;
  config.record.interface_number = 1;
  config.record.product_string = "DSP board";
  // Usage page 0 and the pages from 0xFF00 up carry text: 0x0000, 0xFF00 and 0xFF01 do, while
  // 0x0001 and 0x000C do not.
  config.carries_text = page == 0 || page >= 0xFF00;
  return config;
}

// A board with fixed telemetry figures. The telemetry test compares a whole JSON text, uptime 42
// included, so the figures must not change between runs.
sim::BoardConfig board(std::string id, std::vector<sim::InterfaceConfig> interfaces) {
  sim::BoardConfig config;
  config.id = std::move(id);
  config.interfaces = std::move(interfaces);
  config.telemetry.drift = false;
  config.telemetry.uptime_sec = 42;
  return config;
}

// A 64-byte input report: the id 0x02, the text, then zeros up to the end. The copy has no bound
// of its own, so the text may be at most 63 bytes long.
std::vector<std::uint8_t> text_report(std::string_view text) {
  std::vector<std::uint8_t> report(64, 0);
  report[0] = 0x02;
  std::copy(text.begin(), text.end(), report.begin() + 1);
  return report;
}

// Runs the real actor on its own thread against a simulated world. World and actor wait on the
// same manual clock, so timed steps happen when the test moves the clock, and settle() brings the
// two threads back into step before the test looks at results.
class HidActorTest : public ::testing::Test {
 protected:
  // Runs after failed tests too. stop() returns at once when no actor is left, so a test may have
  // stopped its actor itself.
  void TearDown() override { stop(); }

  std::shared_ptr<sim::Board> attach(sim::BoardConfig config) {
    return *world_->attach(std::move(config));
  }
  // The id is built from the path, so boards attached under different paths get different ids.
  std::shared_ptr<sim::Board> attach_board(const std::string& path = "/dev/hidraw0") {
    return attach(board("b-" + path, {interface(path, kSimulatedVendorId, 0xFF00)}));
  }

  // Boards and faults that the actor should meet in its first enumeration must be set up before
  // this call. Those added afterwards are met by a later scan or request.
  void start() {
    auto handle = spawn_hid_actor(sim::sim_hid_backend(world_), hid_events_to(AppHandle(sink_)));
    ASSERT_TRUE(handle) << handle.error();
    actor_.emplace(std::move(*handle));
    settle();
  }

  // Destroys the handle while time keeps moving, so that an actor waiting on the clock sees
  // its Shutdown.
  void stop() {
    if (!actor_) return;
    std::atomic<bool> stopped = false;
    // Moves simulated time by 10 ms about once per real millisecond while the main thread is
    // blocked in the reset below.
    std::thread ticker([&] {
      while (!stopped) {
        clock_->advance(10ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    // The flag may be set only after the handle is gone. If the ticker stopped first, an actor
    // still waiting on the clock would never wake to see its Shutdown, and the reset would not
    // return.
    actor_.reset();
    stopped = true;
    ticker.join();
  }

  // Lets the actor finish what it can do without time moving. Without it a check could run before
  // the actor has reacted to the last clock step or post.
  void settle() { ASSERT_TRUE(clock_->settle()) << "the actor does not come to rest"; }
  // Advances in steps no longer than the actor's shortest wait, settling after each.
  void advance(Clock::Duration total, Clock::Duration step = 10ms) {
    // Settles first so that the actor is already waiting when the first step comes. Otherwise a
    // step could pass before its wait has begun, and the wait would end later than the test
    // expects.
    settle();
    for (Clock::Duration done{}; done < total; done += step) {
      // The last step is cut to what remains: 25 ms in steps of 10 ms goes 10, 10, 5, so the total
      // is met exactly.
      clock_->advance(std::min(step, total - done));
      settle();
    }
  }

  // Fails the test if the actor no longer takes requests. This and the other helpers with ASSERT
  // in them return void because the macro needs that, and it leaves only the helper, not the test
  // body.
  void post(HidRequest request) { ASSERT_TRUE(actor_->post(std::move(request))); }

  // The actor's answer; time moves on in steps of 1 ms while it is awaited, since with a board
  // open a request waits for the read in progress to end.
  template <typename T>
  Result<T> answer(OneshotReceiver<Result<T>>& reply) {
    // At most 2500 rounds of 2 ms, about 5 s of real time, during which simulated time moves by up
    // to 2.5 s. A test that depends on exact times must allow for this or use the receiver
    // directly.
    for (int round = 0; round < 2500; ++round) {
      // Three layers come back. No value means nothing has arrived yet, an error in the middle
      // layer means the sender was destroyed without answering, and the inner Result is the
      // actor's own answer, which may itself be an error.
      if (auto got = reply.recv_timeout(2ms)) {
        if (!*got) return fail("reply dropped: " + got->error());
        return std::move(**got);
      }
      // Reached only when the real wait brought nothing, so a request answered promptly costs no
      // simulated time.
      clock_->advance(1ms);
    }
    return fail("no answer in time");
  }

  // With `all` false and a board open, the answer is that board alone. With `all` true the machine
  // is enumerated even then.
  Result<std::vector<HidDeviceEntry>> list(bool all = false) {
    auto [tx, rx] = make_oneshot<Result<std::vector<HidDeviceEntry>>>();
    post(HidRequest{HidRequest::ListDevices{std::move(tx), all}});
    return answer(rx);
  }
  // Returns the receiver without waiting, so that a test can move the clock in small steps and
  // look at the state before the answer comes.
  OneshotReceiver<Status> post_connect(std::string path) {
    auto [tx, rx] = make_oneshot<Status>();
    post(HidRequest{HidRequest::Connect{std::move(path), std::move(tx)}});
    return std::move(rx);
  }
  // Connects and lets the actor come to rest in its first read.
  Status connect(std::string path) {
    auto rx = post_connect(std::move(path));
    auto connected = answer(rx);
    settle();
    return connected;
  }
  // With `hold` true the reconnection scan leaves the boards alone until the held one is unplugged
  // or a Connect is made. With false the next scan may reopen the board.
  Status disconnect(bool hold = false) {
    auto [tx, rx] = make_oneshot<Status>();
    post(HidRequest{HidRequest::Disconnect{std::move(tx), hold}});
    return answer(rx);
  }
  OneshotReceiver<Status> post_send(std::string_view text) {
    auto [tx, rx] = make_oneshot<Status>();
    post(HidRequest{
        HidRequest::Send{std::vector<std::uint8_t>(text.begin(), text.end()), std::move(tx)}});
    return std::move(rx);
  }
  Status send(std::string_view text) {
    auto rx = post_send(text);
    return answer(rx);
  }
  // With a board open and the actor at rest in a read: posts a Send, ends the read, and leaves
  // the actor in the pause after the first frame.
  OneshotReceiver<Status> send_until_first_pause(std::string_view text) {
    // The request waits in the queue until the current read ends, which the 10 ms step brings
    // about. The text must be longer than 63 bytes, or it fits in one frame and there is no pause
    // to stop in.
    auto rx = post_send(text);
    clock_->advance(10ms);
    settle();
    return rx;
  }

  // The whole history of opens (true) and closes (false) since the fixture was built. Tests
  // compare the full sequence, so an extra close and reopen shows up as well as a missing one.
  std::vector<bool> statuses() const {
    std::vector<bool> found;
    for (const auto& payload : sink_->payloads("device-status"))
      found.push_back(payload.get<bool>());
    return found;
  }

  // Declared before world_, whose initializer uses it: members are initialized in declaration
  // order.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<sim::World> world_ = std::make_shared<sim::World>(clock_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Empty until start() and after stop(). Being last, it is destroyed before the sink, the world
  // and the clock.
  std::optional<HidActorHandle> actor_;
};

// ---- start and degraded mode -------------------------------------------------------------

TEST_F(HidActorTest, DegradedModeAnswersEveryRequestWithTheStartError) {
  // `error` is the complete text a requester gets. The log line carries the same text without its
  // opening phrase.
  struct Case {
    const char* name;
    bool init_fails;
    std::optional<std::string> enumerate_message;
    std::string error;
  };
  const Case cases[] = {
      {"hid_init fails", true, std::nullopt,
       "HidApi initialization failed: Failed to initialize hidapi"},
      {"first enumeration fails", false, "udev gone",
       "HidApi initialization failed: hidapi error: udev gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, so the fault and the board of one case do not reach the next.
    // It must be replaced before the board is attached and the actor started, as both use world_.
    world_ = std::make_shared<sim::World>(clock_, sim::HidapiConfig{c.init_fails});
    attach_board();
    // The fault is good for one enumeration, yet the requests below still get its text: the actor
    // keeps its start error and does not try again.
    if (c.enumerate_message) world_->inject_enumerate_fault({c.enumerate_message, 1});
    // The line is written while the actor starts, so capturing must begin before start(), and the
    // settle in there ensures it is out before the text is taken.
    testing::internal::CaptureStderr();
    start();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[HID_ACTOR] Error initializing HidApi: " +
                       c.error.substr(std::string("HidApi initialization failed: ").size())),
              std::string::npos)
        << log;

    post(HidRequest{HidRequest::Send{{'x'}, std::nullopt}});  // no reply, no effect
    EXPECT_EQ(list().error(), c.error);
    EXPECT_EQ(connect("/dev/hidraw0").error(), c.error);
    EXPECT_EQ(disconnect().error(), c.error);
    EXPECT_EQ(send("x").error(), c.error);
    // 2 s is longer than the 1200 ms between scans, so a running scan would have opened the
    // attached board by now.
    advance(2s, 100ms);  // no scan ever runs
    EXPECT_TRUE(sink_->events().empty());
    EXPECT_TRUE(world_->boards()[0]->output_reports(false).empty());

    // A post can still succeed after Shutdown until the actor has taken it, hence the polling for
    // up to 500 tries. The clock stands still here, so Shutdown must be seen without time moving.
    post(HidRequest{HidRequest::Shutdown{}});
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = !actor_->post(HidRequest{HidRequest::Shutdown{}});
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(closed) << "posts keep succeeding after Shutdown";
    actor_.reset();
  }
}

// ---- discovery and connection ------------------------------------------------------------

TEST_F(HidActorTest, ListDevicesFiltersDeduplicatesAndFillsDefaults) {
  // Of this board's four interfaces one is listed. Pages 0x0001 and 0x000C are filtered out, and
  // of the two with path /dev/hidraw1 the first wins, which is why page 0xFF00 and not 0xFF01 is
  // expected. The absent manufacturer is filled in with MAKER_MANUFACTURER.
  auto main_interface = interface("/dev/hidraw1", 0x4C4A, 0xFF00);
  main_interface.record.manufacturer_string = std::nullopt;
  auto no_product = interface("/dev/hidraw2", 0x5A10, 0x0000);
  no_product.record.product_string = std::nullopt;
  // An empty name is kept as it is. Only an absent one gets a default, as the product name here
  // does.
  no_product.record.manufacturer_string = "";
  attach(board("a", {interface("/dev/hidraw0", 0x4C4A, 0x0001), main_interface,
                     interface("/dev/hidraw1", 0x4C4A, 0xFF01),  // same path again
                     interface("/dev/hidraw3", 0x4C4A, 0x000C)}));
  // Vendor 0x046D is dropped although its page 0xFF00 would pass, so the vendor filter is tested
  // apart from the page filter.
  attach(board("b", {interface("/dev/hidraw4", 0x046D, 0xFF00), no_product}));
  // The byte 0xFF is not valid UTF-8. The listed path has U+FFFD in its place, written as EF BF BD
  // below.
  auto bad_path = interface("/dev/\xFFraw", 0xDA01, 0xFF00);
  attach(board("c", {bad_path}));
  start();

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  const std::string maker(MAKER_MANUFACTURER);
  const std::vector<HidDeviceEntry> expected = {
      // Each board is listed with the USB socket it sits in.
      {"/dev/hidraw1", 0x4C4A, 0x0101, "DSP board", maker, 0xFF00, 1, "1-1", std::nullopt},
      {"/dev/hidraw2", 0x5A10, 0x0101, "Veltra Lite", "", 0x0000, 1, "1-2", std::nullopt},
      {"/dev/\xEF\xBF\xBDraw", 0xDA01, 0x0101, "DSP board", maker, 0xFF00, 1, "1-3", std::nullopt},
  };
  EXPECT_EQ(*listed, expected);
}

TEST_F(HidActorTest, ListDevicesReportsEnumerationFailureAndAnEmptyMachine) {
  start();
  // No board at all is a success with an empty list, not an error.
  EXPECT_EQ(list(), Result<std::vector<HidDeviceEntry>>(std::vector<HidDeviceEntry>{}));
  world_->inject_enumerate_fault({"Couldn't create udev context", 1});
  EXPECT_EQ(list().error(),
            "Failed to refresh HID devices: hidapi error: Couldn't create udev context");
  // A failure for which the library offers no text. The answer then carries a fixed phrase in its
  // place.
  world_->inject_enumerate_fault({std::nullopt, 1});
  EXPECT_EQ(list().error(),
            "Failed to refresh HID devices: hidapi error: (could not get error message)");
}

TEST_F(HidActorTest, ConnectOpensOnceAndListsOnlyTheConnectedBoard) {
  attach_board("/dev/hidraw0");
  attach_board("/dev/hidraw1");
  start();
  ASSERT_TRUE(connect("/dev/hidraw1"));
  ASSERT_TRUE(connect("/dev/hidraw1"));  // same path: nothing happens
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  // A trap: if listing enumerated while a board is open, it would use up this fault and answer
  // with an error. The success below shows that the entry kept from connecting is used.
  world_->inject_enumerate_fault({"must not enumerate", 1});
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "/dev/hidraw1");
}

TEST_F(HidActorTest, ListingAllKeepsEveryBoardBesideTheOpenOne) {
  attach_board("/dev/hidraw0");
  attach_board("/dev/hidraw1");
  start();
  ASSERT_TRUE(connect("/dev/hidraw1"));
  auto listed = list(true);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& entry : *listed)
    paths.push_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1"}));
  // The reverse of the trap in the test above: the fault does surface, so listing all really
  // enumerates with a board open.
  world_->inject_enumerate_fault({"usb gone", 1});
  EXPECT_EQ(list(true).error(), "Failed to refresh HID devices: hidapi error: usb gone");
  EXPECT_EQ(statuses(), std::vector<bool>{true}) << "listing never closes the open board";
}

TEST_F(HidActorTest, ConnectToAnotherPathClosesPausesFiftyMillisecondsThenOpens) {
  attach_board("/dev/hidraw0");
  attach_board("/dev/hidraw1");
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  auto reply = post_connect("/dev/hidraw1");
  clock_->advance(10ms);  // the read in progress ends
  settle();
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
  // One millisecond short of the pause. Together with the last 1 ms step it pins the pause from
  // both sides: no answer at 49 ms, an open board from 50 ms.
  clock_->advance(49ms);
  settle();
  EXPECT_FALSE(reply.recv_timeout(0ms)) << "answered before the 50 ms pause ended";
  clock_->advance(1ms);
  EXPECT_TRUE(answer(reply));
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
}

TEST_F(HidActorTest, FailedConnectLeavesNoBoardOpen) {
  auto refusing = interface("/dev/hidraw9", kSimulatedVendorId, 0xFF00);
  refusing.open_error = "Permission denied";
  attach(board("refusing", {refusing}));
  attach_board("/dev/hidraw0");
  start();
  struct Case {
    std::string path;
    std::string error;
  };
  // The length is given because a plain literal would end at the NUL. "/dev/hid" is 8 characters,
  // so the NUL sits at position 8, and with "raw0" behind it the string has 8 + 1 + 4 = 13
  // characters.
  const Case cases[] = {
      {std::string("/dev/hid\0raw0", 13), "nul byte found in provided data at position: 8"},
      {"/dev/none",
       "Failed to open HID device: hidapi error: Failed to open a device with path '/dev/none': "
       "No such file or directory"},
      {"/dev/hidraw9", "Failed to open HID device: hidapi error: Permission denied"},
  };
  for (const auto& c : cases) {
    // Each case needs an open board to begin with, since the point is that a failed Connect has
    // already closed it and does not bring it back, even when the new path is malformed.
    ASSERT_TRUE(connect("/dev/hidraw0"));
    EXPECT_EQ(connect(c.path).error(), c.error);
    EXPECT_EQ(statuses().back(), false) << "the board opened before stays closed";
    EXPECT_EQ(send("x").error(), "Device not connected");
  }
}

TEST_F(HidActorTest, ConnectToAPathTheLastEnumerationMissedUsesTheFallbackEntry) {
  start();
  // Attached after start(), so the actor's enumeration at start did not see it. Had an enumerated
  // entry been used, the list would show the product name "Named".
  auto late = interface("/dev/hidraw7", kSimulatedVendorId, 0xFF00);
  late.record.product_string = "Named";
  attach(board("late", {late}));
  ASSERT_TRUE(connect("/dev/hidraw7"));
  EXPECT_EQ(list(),
            Result<std::vector<HidDeviceEntry>>(std::vector{fallback_entry("/dev/hidraw7")}));
}

TEST_F(HidActorTest, ScanOpensTheVendorInterfaceAfterTwelveHundredMilliseconds) {
  // The scan must pass over the keyboard page and prefer page 0xFF00 to page 0, although page 0
  // comes first. The quote and the newline in the vendor path check that the log escapes them
  // while the listed path stays raw.
  auto zero = interface("/dev/hidraw0", kSimulatedVendorId, 0x0000);
  auto vendor = interface("/dev/hid\"raw\n1", kSimulatedVendorId, 0xFF00);
  vendor.record.manufacturer_string = std::nullopt;
  attach(board("b", {interface("/dev/kbd", kSimulatedVendorId, 0x0001), zero, vendor}));
  testing::internal::CaptureStderr();
  start();
  // 1190 ms is one step before the scan is due, and the next 10 ms make it 1200.
  advance(1190ms);
  EXPECT_TRUE(statuses().empty());
  advance(10ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  EXPECT_NE(
      log.find("[HID_AUTO] Automatically reconnected to JieLi device: \"/dev/hid\\\"raw\\n1\"\n"),
      std::string::npos)
      << log;
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<HidDeviceEntry>{{"/dev/hid\"raw\n1", kSimulatedVendorId, 0x0101,
                                                   "DSP board", "Veltra Audio", 0xFF00, 1, "1-1",
                                                   std::nullopt}}));
}

TEST_F(HidActorTest, DisconnectedBoardIsReopenedByTheNextScan) {
  attach_board();
  start();
  advance(1200ms);
  ASSERT_EQ(statuses(), std::vector<bool>{true});
  advance(3s);  // a long connection: the last scan lies far back
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
  // A single step of 100 ms, the length of the actor's wait between passes while no board is open.
  advance(100ms, 100ms);  // the first pass after the wait scans
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
}

TEST_F(HidActorTest, AHeldDisconnectStaysUntilTheBoardIsReplugged) {
  auto b = attach_board("/dev/hidraw0");
  attach_board("/dev/hidraw1");
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  ASSERT_TRUE(disconnect(true));
  // 5 s spans four scan intervals of 1200 ms. The second board was present all along, so the hold
  // stops the scan for it too, not just for the held board.
  advance(5s, 100ms);
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false})) << "no board is opened by the scan";
  b->unplug();
  // One scan interval of 1200 ms plus one wait of 100 ms, so a scan surely falls inside it
  // wherever the last one lay.
  advance(1300ms, 100ms);  // the scan sees the held board gone: the other one is opened
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
  auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].path, "/dev/hidraw1");
}

TEST_F(HidActorTest, AConnectEndsTheHold) {
  attach_board("/dev/hidraw0");
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  ASSERT_TRUE(disconnect(true));
  // Two scan intervals pass without a reopening, which shows that the hold was in force before the
  // Connect lifts it.
  advance(3s, 100ms);
  ASSERT_EQ(statuses(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(connect("/dev/hidraw0"));
  ASSERT_TRUE(disconnect());  // not held: the scan reopens it as before
  advance(1300ms, 100ms);
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(HidActorTest, ARequestIsServedDuringTheWaitWithoutTimeMoving) {
  start();
  auto [tx, rx] = make_oneshot<Result<std::vector<HidDeviceEntry>>>();
  post(HidRequest{HidRequest::ListDevices{std::move(tx)}});
  // Asks the receiver directly because answer() moves the clock, which would end the wait and hide
  // what is tested here. The 5 s are real time.
  EXPECT_TRUE(rx.recv_timeout(5s)) << "not answered before the 100 ms wait ended";
}

TEST_F(HidActorTest, DisconnectWithNothingOpenSucceedsSilently) {
  start();
  ASSERT_TRUE(disconnect());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(HidActorTest, ScanFailuresAreRetriedSilently) {
  auto board_ = attach_board();
  // Good for one open. It stays armed through the first scan, which fails before it gets as far as
  // opening.
  board_->inject(sim::FaultKind::Open, {"busy", 1});
  start();
  // Injected after start(), whose own enumeration would otherwise use it up and leave the actor in
  // degraded mode. The scans then go: 1200 ms enumeration fails, 2400 ms open fails, 3600 ms the
  // board opens.
  world_->inject_enumerate_fault({"enumeration hiccup", 1});
  advance(1200ms);  // enumeration fails
  advance(1200ms);  // open fails
  EXPECT_TRUE(statuses().empty());
  advance(1200ms);
  EXPECT_EQ(statuses(), std::vector<bool>{true});
}

// A board the scan cannot open, e.g. for want of access to its node: the text is reported once
// per distinct text, not every 1.2 s, and cleared when the board opens at last.
TEST_F(HidActorTest, TheScansOpenErrorIsReportedOncePerTextAndClearedWhenTheBoardOpens) {
  auto refusing = attach_board("/dev/hidraw3");
  // Unlike an injected fault with a count, this error lasts until it is changed, so each scan runs
  // into it again.
  refusing->set_open_error(0, "Permission denied");
  start();
  advance(3600ms, 100ms);  // three scans
  // The scan reports the bare library text, without the "Failed to open HID device: " that a
  // Connect puts before it.
  const Json denied = {{"path", "/dev/hidraw3"}, {"error", "hidapi error: Permission denied"}};
  EXPECT_EQ(sink_->payloads("hid-open-error"), std::vector<Json>{denied});
  refusing->set_open_error(0, "Device or resource busy");
  advance(2400ms, 100ms);
  const Json busy = {{"path", "/dev/hidraw3"}, {"error", "hidapi error: Device or resource busy"}};
  EXPECT_EQ(sink_->payloads("hid-open-error"), (std::vector<Json>{denied, busy}));
  refusing->set_open_error(0, std::nullopt);
  advance(1200ms, 100ms);
  // A null error tells the listener to drop the message shown for this path. It comes once, with
  // the successful open.
  const Json cleared = {{"path", "/dev/hidraw3"}, {"error", nullptr}};
  EXPECT_EQ(sink_->payloads("hid-open-error"), (std::vector<Json>{denied, busy, cleared}));
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  // A later close and reopen says nothing more about open errors.
  ASSERT_TRUE(disconnect());
  advance(1200ms, 100ms);
  EXPECT_EQ(sink_->payloads("hid-open-error").size(), 3u);
}

TEST_F(HidActorTest, TheScansOpenErrorIsClearedWhenTheBoardLeaves) {
  auto refusing = attach_board("/dev/hidraw3");
  refusing->set_open_error(0, "Permission denied");
  start();
  advance(1200ms, 100ms);
  ASSERT_EQ(sink_->payloads("hid-open-error").size(), 1u);
  // The next scan no longer finds the path and sends the null error. That also forgets the
  // reported text, so the same "Permission denied" counts as new after the replug: denied,
  // cleared, denied makes 3 events.
  refusing->unplug();
  advance(1200ms, 100ms);
  const Json cleared = {{"path", "/dev/hidraw3"}, {"error", nullptr}};
  EXPECT_EQ(sink_->payloads("hid-open-error").back(), cleared);
  // Back again and still refused: reported anew.
  refusing->replug();
  advance(1200ms, 100ms);
  EXPECT_EQ(sink_->payloads("hid-open-error").size(), 3u);
  EXPECT_EQ(sink_->payloads("hid-open-error").back()["error"], "hidapi error: Permission denied");
}

// ---- asking a board -----------------------------------------------------------------------

class HidActorAskTest : public HidActorTest {
 protected:
  // Failure has two levels. The outer Result fails when no board sits at the location. Once one is
  // found the outer succeeds, and the inner `answer` holds either the reply or the reason there
  // was none.
  Result<BoardAnswer> ask(const std::string& location, BoardQuestion question) {
    auto [tx, rx] = make_oneshot<Result<BoardAnswer>>();
    post(HidRequest{HidRequest::AskBoard{location, std::move(question), std::move(tx)}});
    return answer(rx);
  }
};

TEST_F(HidActorAskTest, TheOpenBoardIsAskedInPlaceAndStaysConnected) {
  auto b = attach_board("/dev/hidraw0");
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  // Something the board said before the answer still reaches the listeners; the answer does not.
  b->push_input_report(text_report("boot ok\r\n"));
  // Boards get their locations in the order of attaching, so the first is at "1-1" and the second
  // at "1-2".
  auto asked = ask("1-1", version_question());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->board.path, "/dev/hidraw0");
  ASSERT_TRUE(asked->answer) << asked->answer.error();
  EXPECT_EQ(*asked->answer, "version 1.4.2");
  EXPECT_EQ(version_from_answer(*asked->answer), "1.4.2");
  settle();
  EXPECT_EQ(sink_->payloads("hid-rx-data"), std::vector<Json>{"boot ok\r\n"});
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  // The link goes on as before.
  b->push_input_report(text_report("later\r\n"));
  ASSERT_TRUE(sink_->wait_for("hid-rx-data", 2));
}

TEST_F(HidActorAskTest, ABoardThatIsNotOpenIsOpenedForTheQuestionAndClosedAgain) {
  auto first = attach_board("/dev/hidraw0");
  auto second = attach_board("/dev/hidraw1");
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  // Neither open nor close of the asked board may show as a device-status event. The listeners
  // would take it for a change of the connected board.
  auto asked = ask("1-2", version_question());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->board.path, "/dev/hidraw1");
  EXPECT_EQ(asked->board.location, "1-2");
  EXPECT_EQ(asked->answer, Result<std::string>("version 1.4.2"));
  // The connected board was left alone and the other one was not connected.
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  auto listed = list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().path, "/dev/hidraw0");
  EXPECT_TRUE(sink_->payloads("hid-rx-data").empty());
  // Asked while no board is open, the board is not connected by the question either; the
  // reconnection scan connects it as ever.
  ASSERT_TRUE(disconnect());
  // The brief open for the question must not count as a connection: the history ends in false
  // until the scan adds the last true.
  EXPECT_EQ(ask("1-1", version_question())->answer, Result<std::string>("version 1.4.2"));
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
  advance(1200ms, 100ms);
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
}

TEST_F(HidActorAskTest, NoBoardThereOrNoAnswerIsSaid) {
  auto b = attach_board("/dev/hidraw0");
  start();
  EXPECT_EQ(ask("1-9", version_question()).error(), "no running board at USB location 1-9");
  ASSERT_TRUE(connect("/dev/hidraw0"));
  // The board answers something else; the wait ends, and what it said is passed on.
  auto asked = ask("1-1", BoardQuestion{"nonsense", "version ", 300ms});
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->answer.error(), "no answer to 'nonsense' within 300 ms");
  settle();
  EXPECT_EQ(sink_->payloads("hid-rx-data"), std::vector<Json>{"ERR unknown command: nonsense\r\n"});
  // A board that cannot be opened is named, with why it gave no answer.
  b->set_open_error(0, "Permission denied");
  ASSERT_TRUE(disconnect());
  asked = ask("1-1", version_question());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->board.path, "/dev/hidraw0");
  EXPECT_EQ(asked->answer.error(), "Failed to open HID device: hidapi error: Permission denied");
}

// ---- receive ------------------------------------------------------------------------------

TEST_F(HidActorTest, InputReportsBecomeTextEvents) {
  auto b = attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  // The zeros that pad the report to 64 bytes do not appear in the text.
  b->push_input_report(text_report("OK\r\n"));
  // Another report id than 0x02 makes no event, and neither does the empty report after it, so
  // four reports give two texts.
  b->push_input_report({0x01, 'n', 'o'});
  b->push_input_report(std::vector<std::uint8_t>(64, 0));
  b->push_input_report({0x02, 'a', 0xFF});
  ASSERT_TRUE(sink_->wait_for("hid-rx-data", 2));
  // Waiting for two events would not notice a third. After settling, the comparison below also
  // proves that nothing more came.
  settle();
  const auto texts = sink_->payloads("hid-rx-data");
  EXPECT_EQ(texts, (std::vector<Json>{"OK\r\n", "a\xEF\xBF\xBD"}));
}

TEST_F(HidActorTest, ADroppedReportSkipsThatPassesTelemetry) {
  auto b = attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  advance(490ms);
  clock_->advance(10ms);  // telemetry is due from now on
  b->push_input_report({0x01});
  settle();
  EXPECT_TRUE(sink_->payloads("telemetry-update").empty());
  // A text report ends the read as well, and its pass goes on to the overdue telemetry without the
  // clock moving.
  b->push_input_report(text_report("x"));
  ASSERT_TRUE(sink_->wait_for("telemetry-update"));
}

TEST_F(HidActorTest, FiveConsecutiveReadFailuresDropTheBoard) {
  auto b = attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  testing::internal::CaptureStderr();
  // Four failures are one short of the limit of five. They use no simulated time, so settling is
  // enough to run through them.
  b->inject(sim::FaultKind::Read, {"Input/output error", 4});
  settle();
  clock_->advance(10ms);  // a read that times out resets the count
  settle();
  // The count goes 1, 2, is set back by the benign failure, and then climbs from 1 to 4, so the
  // board survives. The accented text checks that the log puts non-ASCII letters in lower case
  // too.
  b->inject(sim::FaultKind::Read, {"ÉCHEC", 2});
  b->inject(sim::FaultKind::Read, {"The semaphore timeout period has expired.", 1});  // benign
  b->inject(sim::FaultKind::Read, {"Input/output error", 4});
  settle();
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  // The fifth failure in a row, counted on from the four before it, closes the board.
  b->inject(sim::FaultKind::Read, {"Input/output error", 1});
  ASSERT_TRUE(sink_->wait_for("device-status", 2));
  settle();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
  EXPECT_NE(log.find("[HID_RX] Read warning #4: hidapi error: input/output error\n"
                     "[HID_RX] Read warning #1: hidapi error: échec\n"
                     "[HID_RX] Read warning #2: hidapi error: échec\n"
                     "[HID_RX] Read warning #1: hidapi error: input/output error\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[HID_RX] Read warning #5: hidapi error: input/output error\n"
                     "[HID_RX] Max consecutive read errors reached. Device disconnected.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("semaphore"), std::string::npos) << "benign failures are not logged";
}

TEST_F(HidActorTest, UnpluggedBoardIsDroppedAndReopenedWhenItComesBack) {
  auto b = attach_board();
  start();
  advance(1200ms);
  ASSERT_EQ(statuses(), std::vector<bool>{true});
  b->unplug();
  // The drop is awaited without moving the clock: unplugging ends the read by itself, not by its
  // timeout.
  ASSERT_TRUE(sink_->wait_for("device-status", 2));
  advance(3s, 100ms);
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
  b->replug();
  advance(1200ms, 100ms);
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false, true}));
  b->push_input_report(text_report("back"));
  ASSERT_TRUE(sink_->wait_for("hid-rx-data"));
}

// ---- send ---------------------------------------------------------------------------------

TEST_F(HidActorTest, SendWritesFramesTwoMillisecondsApart) {
  auto b = attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  // A frame is the id byte and 63 bytes of text, so 64 characters make two frames, the second with
  // a single 'm' and zeros after it.
  auto reply = send_until_first_pause(std::string(64, 'm'));
  // False leaves the recorded reports in place, so both frames are still there when they are
  // fetched below. True also empties the record, so later counts start from zero.
  ASSERT_EQ(b->output_reports(false).size(), 1u);
  clock_->advance(2ms);
  ASSERT_TRUE(answer(reply));
  const auto written = b->output_reports(true);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].time_ms - written[0].time_ms, 2);
  std::vector<std::uint8_t> second(64, 0);
  second[0] = 0x02;
  second[1] = 'm';
  EXPECT_EQ(written[1].bytes, second);

  ASSERT_TRUE(send(std::string(63, 'a')));  // one frame, no pause
  EXPECT_EQ(b->output_reports(true).size(), 1u);
  // An empty text succeeds without writing a frame.
  ASSERT_TRUE(send(""));
  EXPECT_TRUE(b->output_reports(true).empty());
}

TEST_F(HidActorTest, FailingWriteStopsTheSendButKeepsTheBoard) {
  auto b = attach_board();
  start();
  EXPECT_EQ(send("x").error(), "Device not connected");
  ASSERT_TRUE(connect("/dev/hidraw0"));
  // 200 bytes are three full frames of 63, 189 bytes, and a fourth with the remaining 11. The
  // fault is injected once the first frame is out, so it hits the second, and the last two are
  // never tried.
  auto reply = send_until_first_pause(std::string(200, 'w'));  // four frames
  b->inject(sim::FaultKind::Write, {"Broken pipe", 1});
  clock_->advance(2ms);
  EXPECT_EQ(answer(reply).error(), "Write error: hidapi error: Broken pipe");
  EXPECT_EQ(b->output_reports(true).size(), 1u);
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  ASSERT_TRUE(send("again"));
}

TEST_F(HidActorTest, ALongTextAnswersListsAtOnceAndACloseCutsItShort) {
  auto b = attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  auto text = send_until_first_pause(std::string(63 * 10, 't'));  // ten frames
  // The requests behind a running text are treated differently: a list is answered in the pause
  // between frames, while another Send stays queued until the text has ended.
  auto [list_tx, list_rx] = make_oneshot<Result<std::vector<HidDeviceEntry>>>();
  post(HidRequest{HidRequest::ListDevices{std::move(list_tx)}});
  auto queued = post_send("after");
  clock_->advance(2ms);
  settle();
  // The list is answered between two frames, long before the text is out.
  auto listed = list_rx.recv_timeout(0ms);
  ASSERT_TRUE(listed && *listed && **listed);
  EXPECT_EQ(b->output_reports(false).size(), 2u);
  // A Disconnect stops the text where it is; what was queued before it still runs first.
  auto [close_tx, close_rx] = make_oneshot<Status>();
  post(HidRequest{HidRequest::Disconnect{std::move(close_tx)}});
  clock_->advance(2ms);
  EXPECT_EQ(answer(text).error(), kSendCutShortText);
  EXPECT_TRUE(answer(queued));
  EXPECT_TRUE(answer(close_rx));
  // Two frames of the long text and one of "after". The other eight frames were never written, and
  // "after" went out before the board was closed.
  const auto written = b->output_reports(false);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2].bytes[1], 'a');
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
}

TEST_F(HidActorTest, RequestsQueuedDuringAReadRunInOrderBeforeTheNextRead) {
  auto b = attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  auto first = post_send("one");
  auto [list_tx, list_rx] = make_oneshot<Result<std::vector<HidDeviceEntry>>>();
  post(HidRequest{HidRequest::ListDevices{std::move(list_tx)}});
  auto second = post_send("two");
  settle();
  // Looks without waiting and without moving time, since answer() would end the read by itself.
  EXPECT_FALSE(first.recv_timeout(0ms)) << "taken in the middle of a read";
  // Ends the read through data instead of the timeout. All three requests are then served before
  // the actor reads again.
  b->push_input_report(text_report("ends the read"));
  EXPECT_TRUE(answer(first));
  EXPECT_TRUE(answer(list_rx));
  EXPECT_TRUE(answer(second));
  const auto written = b->output_reports(false);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].bytes[1], 'o');
  EXPECT_EQ(written[1].bytes[1], 't');
}

// ---- telemetry ----------------------------------------------------------------------------

TEST_F(HidActorTest, TelemetryIsPolledEveryHalfSecondAfterConnecting) {
  auto b = attach_board();
  sim::TelemetryConfig figures = b->telemetry();
  // 20 % is the highest load without a spike line. The second poll uses 21 %, the first that logs
  // one.
  figures.cpu_load = 20;
  b->set_telemetry(figures);
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  testing::internal::CaptureStderr();
  advance(490ms);
  EXPECT_TRUE(sink_->payloads("telemetry-update").empty());
  advance(10ms);
  ASSERT_EQ(sink_->payloads("telemetry-update").size(), 1u);
  // Compared as text, so the order of the keys and the ".0" of whole float values are checked as
  // well. The used RAM is the total less the free: 128 - 48 = 80.
  EXPECT_EQ(sink_->payloads("telemetry-update")[0].dump(),
            "{\"cpu_clk_mhz\":240,\"cpu_usage_percent\":20,\"curr_task\":3,\"volume\":16,"
            "\"total_ram_kb\":128.0,\"free_ram_kb\":48.0,\"used_ram_kb\":80.0,"
            "\"min_free_ram_kb\":40.0,\"uptime_sec\":42,\"top_task\":\"dsp\"}");

  figures.cpu_load = 21;
  b->set_telemetry(figures);
  advance(500ms);
  ASSERT_EQ(sink_->payloads("telemetry-update").size(), 2u);

  b->inject(sim::FaultKind::Feature, {"Broken pipe", 1});
  advance(500ms);
  // Begins with the signature "JL", so the length alone makes decoding fail: 3 bytes, where 24 are
  // needed.
  b->set_raw_feature_report(std::vector<std::uint8_t>{0x4A, 0x4C, 0x00});  // too short
  advance(500ms);
  const std::string log = testing::internal::GetCapturedStderr();
  // Still two after four polls: the failed read and the short report were each dropped without an
  // event.
  EXPECT_EQ(sink_->payloads("telemetry-update").size(), 2u);
  EXPECT_EQ(log.find("[LIVE_SPIKE] CPU: 20%"), std::string::npos) << log;
  EXPECT_NE(log.find("[LIVE_SPIKE] CPU: 21%, Task ID: 3, Top Task: 'dsp'\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[HID_TELEM] Feature report warning: hidapi error: Broken pipe\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(statuses(), std::vector<bool>{true}) << "telemetry failures never close the board";
}

// ---- stop ---------------------------------------------------------------------------------

TEST_F(HidActorTest, DestroyingTheHandleClosesTheOpenBoardFirst) {
  attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  stop();
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
}

TEST_F(HidActorTest, RequestsQueuedWhenTheActorStopsAreNeverAnswered) {
  attach_board();
  start();
  ASSERT_TRUE(connect("/dev/hidraw0"));
  // Holds the actor in the pause between two frames, so that the three requests below are all
  // queued before it looks at them again.
  auto sending = send_until_first_pause(std::string(64, 's'));
  auto disconnecting = make_oneshot<Status>();
  post(HidRequest{HidRequest::Disconnect{std::move(disconnecting.first)}});
  post(HidRequest{HidRequest::Shutdown{}});
  auto [list_tx, list_rx] = make_oneshot<Result<std::vector<HidDeviceEntry>>>();
  post(HidRequest{HidRequest::ListDevices{std::move(list_tx)}});
  clock_->advance(2ms);
  // The Disconnect cuts the text short; the Shutdown behind it ends the actor.
  EXPECT_EQ(answer(sending).error(), kSendCutShortText);
  EXPECT_TRUE(answer(disconnecting.second));
  // The request was taken into the queue but never handled. Its sender is destroyed with the
  // queue, which the receiver sees as a closed channel instead of waiting for ever.
  EXPECT_EQ(answer(list_rx).error(), "reply dropped: channel closed");
  EXPECT_EQ(statuses(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace veltra

namespace veltra {

#ifdef _WIN32
// This process's threads with this description (threads_named_windows.cpp).
int threads_named(const std::string& name);
#endif

namespace {

#ifndef _WIN32
// Linux lists each thread of the process under /proc/self/task, with its name in `comm`. The
// kernel keeps at most 15 characters of a name, which is enough for "hid-actor".
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between the listing and the read. The read then fails and the thread is not
    // counted.
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}
#endif

// Waits up to a second for the number of threads with this name to become `count`.
int settle_threads(const std::string& name, int count) {
  // Returns the last number seen even when the wanted one never came, so the caller's EXPECT
  // prints the real count.
  int found = threads_named(name);
  for (int i = 0; i < 1000 && found != count; ++i) {
    std::this_thread::sleep_for(1ms);
    found = threads_named(name);
  }
  return found;
}

// The set-up hook's start: one actor thread registered; a second start is discarded and its
// actor stops, leaving the first one in charge.
TEST(StartHidActor, RegistersOneHandleAndStopsADiscardedActor) {
  // Real time here, unlike the fixture: the actors' waits end by themselves and need no ticker.
  auto world = std::make_shared<sim::World>(std::make_shared<SystemClock>());
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  {
    // Lives in an inner block so that the shell, and the handle registered in it, are gone before
    // the last thread count and before the files it uses are closed.
    Shell shell(std::make_unique<HeadlessBackend>(in, out));
    ASSERT_TRUE(start_hid_actor(shell, sim::sim_hid_backend(world)));
    auto first = shell.state().get<HidActorHandle>();
    ASSERT_TRUE(first);
    EXPECT_EQ(settle_threads("hid-actor", 1), 1);
    // Succeeds although its handle is not registered: a second start is no error for the caller.
    ASSERT_TRUE(start_hid_actor(shell, sim::sim_hid_backend(world)));
    EXPECT_EQ(shell.state().get<HidActorHandle>(), first);
    for (int i = 0; i < 1000 && threads_named("hid-actor") > 1; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(threads_named("hid-actor"), 1);
    auto [tx, rx] = make_oneshot<Result<std::vector<HidDeviceEntry>>>();
    // The remaining thread could be either actor. An answer through the first handle shows that it
    // is the registered one that lives on.
    ASSERT_TRUE(first->post(HidRequest{HidRequest::ListDevices{std::move(tx)}}));
    EXPECT_TRUE(rx.recv_timeout(5s));
  }
  // With the shell gone the first actor must stop too, or its thread would outlast the application
  // state it belongs to.
  for (int i = 0; i < 1000 && threads_named("hid-actor") > 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads_named("hid-actor"), 0);
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace veltra
