// The background writer against a sink whose reader the test holds back.
#include "core/background_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltra {
namespace {

using namespace std::chrono_literals;
using Writer = BackgroundWriter<std::string>;

// What the sink saw. Shared with the test, so that it outlives the writer.
struct SinkRecord {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;  // writes go through
  int passes = 0;     // writes let through while the gate is closed
  int held = 0;       // writes waiting at the gate
  std::string fails_at;
  std::vector<std::string> written;
  std::vector<std::string> undelivered;
  std::vector<std::thread::id> writing_threads;  // one per write tried
  bool destroyed = false;

  // Waits (for a generous minute at most) until `done` holds.
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return done(); });
  }
  void let_through(int writes) {
    std::lock_guard lock(mutex);
    passes += writes;
    changed.notify_all();
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  template <class Read>
  auto read(Read read) {
    std::lock_guard lock(mutex);
    return read();
  }
};

// A stream whose reader takes a piece only when the test lets it.
class HeldSink final : public Writer::Sink {
 public:
  explicit HeldSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
  ~HeldSink() override {
    std::lock_guard lock(record_->mutex);
    record_->destroyed = true;
    record_->changed.notify_all();
  }

  bool write(const std::string& piece) override {
    SinkRecord& r = *record_;
    std::unique_lock lock(r.mutex);
    ++r.held;
    r.changed.notify_all();
    r.changed.wait(lock, [&] { return r.open || r.passes > 0; });
    if (!r.open) --r.passes;
    --r.held;
    r.writing_threads.push_back(std::this_thread::get_id());
    r.changed.notify_all();
    if (piece == r.fails_at) return false;
    r.written.push_back(piece);
    return true;
  }
  void undelivered(const std::string& piece) override {
    std::lock_guard lock(record_->mutex);
    record_->undelivered.push_back(piece);
    record_->changed.notify_all();
  }

 private:
  std::shared_ptr<SinkRecord> record_;
};

using Admit = std::function<Admission(const std::string&, const std::deque<std::string>&,
                                      std::size_t waiting_bytes)>;
using Taken = std::function<std::string(std::size_t waiting_bytes)>;

// A policy the test writes: pieces count for their length.
class ScriptedPolicy final : public Writer::Policy {
 public:
  explicit ScriptedPolicy(Admit admit, Taken taken = {})
      : admit_(std::move(admit)), taken_(std::move(taken)) {}
  std::size_t size_of(const std::string& piece) const override { return piece.size(); }
  Admission admit(const std::string& piece, const std::deque<std::string>& waiting,
                  std::size_t waiting_bytes) override {
    return admit_(piece, waiting, waiting_bytes);
  }
  std::string taken(std::size_t waiting_bytes) override {
    return taken_ ? taken_(waiting_bytes) : std::string();
  }

 private:
  Admit admit_;
  Taken taken_;
};

std::unique_ptr<ScriptedPolicy> queue_everything() {
  return std::make_unique<ScriptedPolicy>([](const std::string&, const std::deque<std::string>&,
                                             std::size_t) { return Admission::queue(); });
}

WriteWait within_a_minute() {
  return {.deadline = std::chrono::steady_clock::now() + 1min};
}

// While the reader takes nothing, nobody who writes waits for it: the pieces of every thread
// queue up, and leave in the order each thread gave them once the reader reads.
TEST(BackgroundWriter, WritesNeverWaitForTheReaderAndLeaveInTheOrderGiven) {
  auto record = std::make_shared<SinkRecord>();
  Writer writer(queue_everything(), std::make_unique<HeldSink>(record), {.thread_name = "test"});
  ASSERT_TRUE(writer.start());
  writer.write("start");
  ASSERT_TRUE(record->wait([&] { return record->held == 1; }));

  constexpr int kThreads = 4;
  constexpr int kPieces = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int n = 0; n < kPieces; ++n)
        writer.write(std::to_string(t) + ":" + std::to_string(n));
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(writer.unwritten(), std::size_t{kThreads * kPieces + 1});
  EXPECT_EQ(writer.wait_written({.deadline = Clock::TimePoint::min()}), WaitEnd::Deadline);

  record->open_gate();
  EXPECT_EQ(writer.wait_written(within_a_minute()), WaitEnd::Written);
  const auto written = record->read([&] { return record->written; });
  ASSERT_EQ(written.size(), std::size_t{kThreads * kPieces + 1});
  EXPECT_EQ(written.front(), "start");
  std::map<int, int> next;  // per thread, the piece expected next
  for (std::size_t i = 1; i < written.size(); ++i) {
    const int thread = written[i][0] - '0';
    EXPECT_EQ(written[i], std::to_string(thread) + ":" + std::to_string(next[thread]++));
  }
}

// For each piece given while the thread writes, the policy sees the bytes waiting (a piece being
// written no longer counts) and queues it, puts it in the place of a waiting one, or drops it.
// Its notes go to standard error: a drop's as the piece is given, another as one is taken.
TEST(BackgroundWriter, ThePolicyQueuesReplacesOrDropsByTheBytesWaiting) {
  auto record = std::make_shared<SinkRecord>();
  std::vector<std::size_t> seen;  // bytes waiting as each piece was given
  std::vector<std::size_t> left;  // bytes waiting as each piece was taken
  bool dropped = false;
  // The first letter says what becomes of a piece: q queued, rN in the place of the waiting
  // piece at N, d dropped.
  auto policy = std::make_unique<ScriptedPolicy>(
      [&](const std::string& piece, const std::deque<std::string>&, std::size_t bytes) {
        seen.push_back(bytes);
        if (piece[0] == 'r') return Admission::replace(static_cast<std::size_t>(piece[1] - '0'));
        if (piece[0] == 'd') {
          dropped = true;
          return Admission::drop("[TEST] dropped " + piece);
        }
        return Admission::queue();
      },
      [&](std::size_t bytes) {
        left.push_back(bytes);
        return dropped && bytes == 0 ? std::string("[TEST] caught up") : std::string();
      });
  testing::internal::CaptureStderr();
  {
    Writer writer(std::move(policy), std::make_unique<HeldSink>(record), {.thread_name = "test"});
    ASSERT_TRUE(writer.start());
    writer.write("q-first");
    ASSERT_TRUE(record->wait([&] { return record->held == 1; }));
    for (const char* piece : {"q-aa",    // [] → q-aa
                              "q-bbb",   // → q-aa q-bbb
                              "r0c",     // → r0c q-bbb
                              "d-dddd",  // dropped
                              "q-e",     // → r0c q-bbb q-e
                              "r7f"}) {  // no piece at 7: queued
      writer.write(piece);
    }
    record->open_gate();
    EXPECT_EQ(writer.wait_written(within_a_minute()), WaitEnd::Written);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(record->read([&] { return record->written; }),
            (std::vector<std::string>{"q-first", "r0c", "q-bbb", "q-e", "r7f"}));
  EXPECT_TRUE(record->read([&] { return record->undelivered.empty(); }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0, 4, 9, 8, 8, 11}));
  EXPECT_EQ(left, (std::vector<std::size_t>{0, 11, 6, 3, 0}));
  EXPECT_EQ(log, "[TEST] dropped d-dddd\n[TEST] caught up\n");
}

// A write that fails gives the stream up: the sink is not written again, and that piece and
// every later one are undeliverable. Before `start` the caller's thread writes at once, without
// the policy; after it, the writer's thread.
TEST(BackgroundWriter, AFailedWriteGivesTheStreamUp) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "in the thread" : "before start");
    auto record = std::make_shared<SinkRecord>();
    record->open = true;
    record->fails_at = "b";
    int admitted = 0;
    auto policy = std::make_unique<ScriptedPolicy>(
        [&](const std::string&, const std::deque<std::string>&, std::size_t) {
          ++admitted;
          return Admission::queue();
        });
    Writer writer(std::move(policy), std::make_unique<HeldSink>(record), {.thread_name = "test"});
    if (threaded) {
      ASSERT_TRUE(writer.start());
    }
    for (const char* piece : {"a", "b", "c", "d"})
      writer.write(piece);
    if (!threaded) {
      EXPECT_EQ(admitted, 0);
      EXPECT_EQ(record->read([&] { return record->undelivered.size(); }), 3u)
          << "written before `write` returned";
    }
    EXPECT_EQ(writer.wait_written(within_a_minute()), WaitEnd::Written);
    EXPECT_EQ(record->read([&] { return record->written; }), std::vector<std::string>{"a"});
    EXPECT_EQ(record->read([&] { return record->undelivered; }),
              (std::vector<std::string>{"b", "c", "d"}));
    const auto writing_threads = record->read([&] { return record->writing_threads; });
    ASSERT_EQ(writing_threads.size(), 2u) << "the sink is not tried after it failed";
    EXPECT_EQ(writing_threads[0] == std::this_thread::get_id(), !threaded);
  }
}

// The waits on the hand-moved clock: a deadline ends one; a stall ends one once the reader has
// taken no piece for that long, counted from the wait's start (or `since`) or from the last
// piece taken, whichever is later.
class BackgroundWriterWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writer_.start());
    for (const char* piece : {"a", "b", "c"})
      writer_.write(piece);
    ASSERT_TRUE(record_->wait([&] { return record_->held == 1; }));
  }
  void TearDown() override { record_->open_gate(); }

  std::future<WaitEnd> wait_in_the_background(WriteWait bounds) {
    auto end =
        std::async(std::launch::async, [this, bounds] { return writer_.wait_written(bounds); });
    EXPECT_TRUE(clock_->settle());
    return end;
  }
  static bool waiting(std::future<WaitEnd>& end) {
    return end.wait_for(0s) == std::future_status::timeout;
  }
  // Lets the reader take one piece, and returns once the writer has seen it taken.
  void take_one() {
    const std::size_t before = writer_.unwritten();
    record_->let_through(1);
    for (int i = 0; i < 60'000 && writer_.unwritten() == before; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_LT(writer_.unwritten(), before);
    EXPECT_TRUE(clock_->settle());
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<SinkRecord> record_ = std::make_shared<SinkRecord>();
  Writer writer_{queue_everything(),
                 std::make_unique<HeldSink>(record_),
                 {.thread_name = "test", .clock = clock_}};
};

TEST_F(BackgroundWriterWaits, ADeadlineEndsTheWait) {
  auto end = wait_in_the_background({.deadline = clock_->now() + 5s});
  clock_->advance(4s);
  take_one();  // the reader's pace does not matter to a deadline
  EXPECT_TRUE(waiting(end));
  clock_->advance(1s);
  EXPECT_EQ(end.get(), WaitEnd::Deadline);
}

TEST_F(BackgroundWriterWaits, AStallCountsFromTheLastPieceTaken) {
  auto end = wait_in_the_background({.stall = 10s});
  clock_->advance(9s);
  EXPECT_TRUE(clock_->settle());
  take_one();
  clock_->advance(9s);  // 18 s into the wait, 9 s after a piece was taken
  EXPECT_TRUE(clock_->settle());
  EXPECT_TRUE(waiting(end));
  clock_->advance(1s);
  EXPECT_EQ(end.get(), WaitEnd::Stalled);
}

TEST_F(BackgroundWriterWaits, AStallMayCountFromBeforeTheWait) {
  const auto start = clock_->now();
  clock_->advance(6s);
  auto end = wait_in_the_background({.stall = 10s, .since = start});
  clock_->advance(3s);
  EXPECT_TRUE(clock_->settle());
  EXPECT_TRUE(waiting(end));
  clock_->advance(1s);
  EXPECT_EQ(end.get(), WaitEnd::Stalled);
  // Due at once, and a stall wins over a deadline due as well.
  EXPECT_EQ(writer_.wait_written({.deadline = clock_->now(), .stall = 10s, .since = start}),
            WaitEnd::Stalled);
}

TEST_F(BackgroundWriterWaits, AReaderThatTakesEverythingEndsTheWaitAtOnce) {
  auto end = wait_in_the_background({.deadline = clock_->now() + 5s, .stall = 1s});
  record_->open_gate();
  EXPECT_EQ(end.get(), WaitEnd::Written);
  EXPECT_EQ(record_->read([&] { return record_->written; }),
            (std::vector<std::string>{"a", "b", "c"}));
}

// Closing hands back what waits and never writes it; the piece being written still goes out,
// and pieces given after the close are undeliverable at once.
TEST_F(BackgroundWriterWaits, CloseKeepsWhatWaitsFromTheStream) {
  auto closed = writer_.close({.deadline = clock_->now()});
  EXPECT_EQ(closed.end, WaitEnd::Deadline);
  EXPECT_EQ(closed.in_hand, "a");
  EXPECT_EQ(closed.waiting, (std::deque<std::string>{"b", "c"}));
  writer_.write("d");
  EXPECT_EQ(record_->read([&] { return record_->undelivered; }), std::vector<std::string>{"d"});

  record_->open_gate();
  closed = writer_.close({});  // waits for the piece in hand
  EXPECT_EQ(closed.end, WaitEnd::Written);
  EXPECT_FALSE(closed.in_hand);
  EXPECT_TRUE(closed.waiting.empty());
  EXPECT_EQ(record_->read([&] { return record_->written; }), std::vector<std::string>{"a"});
}

// A writer that ends while its reader takes nothing leaves its thread behind with all it needs:
// once the reader reads, everything queued is written, and the thread ends, letting the sink go.
TEST(BackgroundWriter, ItsThreadOutlivesTheWriter) {
  auto record = std::make_shared<SinkRecord>();
  {
    Writer writer(queue_everything(), std::make_unique<HeldSink>(record), {.thread_name = "test"});
    ASSERT_TRUE(writer.start());
    for (const char* piece : {"a", "b", "c"})
      writer.write(piece);
    ASSERT_TRUE(record->wait([&] { return record->held == 1; }));
  }
  record->open_gate();
  EXPECT_TRUE(record->wait([&] { return record->destroyed; }));
  EXPECT_EQ(record->read([&] { return record->written; }),
            (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace veltra
