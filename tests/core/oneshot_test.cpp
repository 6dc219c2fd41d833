/*
 * Tests the single-answer channel, first with blocking receives and then with a coroutine awaiting
 * the receiver on a Runtime. An answer reaches the receiver as a Result, and a sender destroyed
 * without answering turns into the error "channel closed". The coroutine tests pass the awaited
 * Result on through a second oneshot, so the test thread can wait for it with a time limit.
 */
#include "core/oneshot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/channel.hpp"
#include "core/runtime.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversTheAnswer) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_TRUE(tx.send("ok"));
  auto got = rx.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ok");
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
  auto [tx, rx] = make_oneshot<int>();
  { auto dropped = std::move(tx); }
  auto got = rx.recv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "channel closed");
}

TEST(Oneshot, TimedReceiveTimesOutThenStillGetsTheAnswer) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.recv_timeout(5ms).has_value());
  tx.send(3);
  auto got = rx.recv_timeout(1s);
  ASSERT_TRUE(got.has_value());
  // The outer optional is empty on a timeout and the Result inside it tells an answer from a
  // closed channel, hence two dereferences.
  EXPECT_EQ(**got, 3);
}

TEST(Oneshot, AnswerToAnAbandonedReceiverIsDropped) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

// Requests queued in a channel that is dropped unanswered close their reply channels: this is
// what a poster sees when the actor stops with work still queued.
TEST(Oneshot, RepliesInsideADroppedQueueClose) {
  auto [requests, inbox] = make_channel<OneshotSender<int>>();
  auto [reply, answer] = make_oneshot<int>();
  // The queue now owns the reply sender. requests stays alive, so dropping the inbox alone has to
  // destroy what is queued.
  ASSERT_TRUE(requests.send(std::move(reply)));
  { auto actor_gone = std::move(inbox); }
  auto got = answer.recv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "channel closed");
}

Task<Result<int>> await_answer(OneshotReceiver<int> rx) {
  co_return co_await std::move(rx);
}

// Taking both ends by value keeps them in the coroutine frame while the task is suspended.
Task<void> record(OneshotReceiver<int> rx, OneshotSender<Result<int>> out) {
  out.send(co_await await_answer(std::move(rx)));
}

TEST(Oneshot, AwaitingHoldsNoThreadAndResumesOnTheRuntime) {
  Runtime runtime(1);
  auto [tx, rx] = make_oneshot<int>();
  auto [out_tx, out_rx] = make_oneshot<Result<int>>();
  runtime.spawn(record(std::move(rx), std::move(out_tx)));
  // The single worker must be free while the task waits: a second task still runs.
  auto [probe_tx, probe_rx] = make_oneshot<int>();
  runtime.post(
      [probe = std::make_shared<OneshotSender<int>>(std::move(probe_tx))] { probe->send(1); });
  ASSERT_TRUE(probe_rx.recv_timeout(5s).has_value());
  std::thread([tx = std::move(tx)]() mutable { tx.send(9); }).join();
  auto got = out_rx.recv_timeout(5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  // Three layers: the optional of the timed receive, the Result of the out channel and the Result
  // that was awaited.
  EXPECT_EQ(***got, 9);
}

TEST(Oneshot, AwaitingADroppedSenderYieldsChannelClosed) {
  Runtime runtime(1);
  auto [tx, rx] = make_oneshot<int>();
  auto [out_tx, out_rx] = make_oneshot<Result<int>>();
  // The sender may be dropped before or after the task suspends; both orders must end in the same
  // error.
  runtime.spawn(record(std::move(rx), std::move(out_tx)));
  { auto dropped = std::move(tx); }
  auto got = out_rx.recv_timeout(5s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error(), "channel closed");
}

}  // namespace
}  // namespace veltra
