// Event coalescing: one delivery in flight, everything emitted meanwhile in the next, in order.
#include <gtest/gtest.h>

#include <thread>

#include "shell/platform/gtk/event_queue.hpp"

namespace veltra::gtk {
namespace {

TEST(EventQueue, SchedulesOnceAndCoalescesWhatArrivesDuringADelivery) {
  EventQueue queue;
  EXPECT_TRUE(queue.push("hid-rx-data", "a"));  // idle: the caller schedules a delivery
  EXPECT_FALSE(queue.push("device-status", true));
  EXPECT_EQ(
      queue.take_delivery(),
      R"(window.__veltra&&window.__veltra.__deliver([["hid-rx-data","a"],["device-status",true]]);)");
  // In flight: new events wait for the end of this delivery, with no new schedule.
  EXPECT_FALSE(queue.push("menu-update-firmware", nullptr));
  EXPECT_FALSE(queue.push("fw-progress", Json{{"percent", 5}}));
  EXPECT_EQ(
      queue.take_delivery(),
      R"(window.__veltra&&window.__veltra.__deliver([["menu-update-firmware",null],["fw-progress",{"percent":5}]]);)");
  // Nothing more: the queue goes idle and the next event schedules again.
  EXPECT_EQ(queue.take_delivery(), "");
  EXPECT_TRUE(queue.push("hid-rx-data", "b"));
}

TEST(EventQueue, BoardTextThatIsNotUtf8IsReplacedNotThrown) {
  EventQueue queue;
  queue.push("hid-rx-data", std::string("ok\xff"));
  EXPECT_NE(queue.take_delivery().find("ok\xEF\xBF\xBD"), std::string::npos);
}

TEST(EventQueue, ManyThreadsLoseNothingAndKeepEachThreadsOrder) {
  EventQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        queue.push("e", Json::array({t, i}));
    });
  }
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  auto drain = [&] {
    for (std::string script = queue.take_delivery(); !script.empty();
         script = queue.take_delivery()) {
      auto open = script.find('(') + 1;
      Json batch = Json::parse(script.substr(open, script.rfind(')') - open));
      for (const auto& item : batch) {
        int t = item[1][0], i = item[1][1];
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++seen;
      }
    }
  };
  while (seen < kThreads * kEach) {
    drain();
    if (seen < kThreads * kEach) std::this_thread::yield();
  }
  for (auto& thread : threads)
    thread.join();
  drain();
  EXPECT_EQ(seen, kThreads * kEach);
}

}  // namespace
}  // namespace veltra::gtk
