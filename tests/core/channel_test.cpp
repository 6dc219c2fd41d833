/*
 * Tests a channel with copyable senders from both ends: delivery order, what one side sees once
 * the other is gone, timed receives and concurrent producers. try_recv and recv_timeout yield a
 * variant of value or RecvStatus, so std::get also checks the outcome, since it throws on the
 * other alternative. An endpoint is dropped by moving it into a local of an inner block, which
 * fixes the moment it closes.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veltra {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInSendingOrder) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(std::get<int>(rx.try_recv()), i);
  EXPECT_EQ(std::get<RecvStatus>(rx.try_recv()), RecvStatus::Timeout);
}

TEST(Channel, SendingAfterReceiverIsGoneFails) {
  auto [tx, rx] = make_channel<int>();
  { auto dropped = std::move(rx); }
  auto sent = tx.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "sending on a closed channel");
}

TEST(Channel, ReceiverSeesDisconnectOnlyAfterQueueDrains) {
  auto [tx, rx] = make_channel<int>();
  // The copy is a sender in its own right and keeps the channel connected after tx is gone.
  auto second = tx;
  ASSERT_TRUE(tx.send(7));
  { auto gone = std::move(tx); }
  EXPECT_EQ(std::get<int>(rx.try_recv()), 7);
  EXPECT_EQ(std::get<RecvStatus>(rx.recv_timeout(1ms)), RecvStatus::Timeout)
      << "one sender is still alive";
  ASSERT_TRUE(second.send(8));
  { auto gone = std::move(second); }
  EXPECT_EQ(std::get<int>(rx.try_recv()), 8) << "queued values outlive their senders";
  EXPECT_EQ(std::get<RecvStatus>(rx.try_recv()), RecvStatus::Disconnected);
  EXPECT_EQ(std::get<RecvStatus>(rx.recv_timeout(1s)), RecvStatus::Disconnected);
}

TEST(Channel, TimedReceiveWakesForAValueSentMeanwhile) {
  auto [tx, rx] = make_channel<int>();
  std::thread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(42);
  });
  auto got = rx.recv_timeout(10s);
  sender.join();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 42);
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx] {
      for (int i = 0; i < kEach; ++i)
        (void)tx.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // recv() blocks until a value arrives or no sender is left. Each thread owns a copy of tx, so
  // the test's own one had to go first, or this loop would never end.
  while (auto value = rx.recv()) {
    EXPECT_EQ(value->second, next[value->first]++);
    ++total;
  }
  for (auto& t : producers)
    t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

}  // namespace
}  // namespace veltra
