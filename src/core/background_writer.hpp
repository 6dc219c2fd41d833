#pragma once
// An output stream written by a thread of its own from an ordered queue, so that a reader that
// stops reading without going away (a stuck script, a terminal paused with Ctrl+S) holds up that
// thread only, never the one that gives the output (a board's writer, say).
//
// The contract:
// - `write` never waits for the reader. Pieces leave whole, one at a time, in the order they were
//   given, whichever thread gave them. Only the policy changes that: for each piece given while
//   the thread writes it sees what waits and decides, under the writer's lock, whether the piece
//   is queued at the end, put in the place of a waiting piece, or dropped.
// - The queue is counted in bytes (Policy::size_of): the policy's bounds are bytes waiting.
// - Notes the policy returns (when a piece is given, and when the thread takes one) go to
//   standard error (log_line) outside the lock; one returned as a piece is taken comes before
//   that piece is written.
// - Before `start`, and when the thread cannot be started, `write` hands the piece to the sink
//   itself, under the lock (pieces of several threads never interleave), without the policy.
// - A write that the sink reports failed gives the stream up: that piece and every later one go
//   to Sink::undelivered, and the sink is not written again.
// - The waits are bounded: by a deadline, and by how long the reader takes no piece.
// - `close` ends the writing: the pieces still waiting are handed back unwritten, the one being
//   written still goes out, and pieces given later go to Sink::undelivered at once.
// - The writer's end lets the thread write what is queued, then end. The thread holds a share of
//   everything it uses (policy, sink, clock, queue), so one blocked in a write may outlive the
//   writer, and the process may end without waiting for it.
// - The policy runs under the lock, in the threads that give pieces and in the writing thread.
//   Sink::write runs in the writing thread (or under the lock before `start`);
//   Sink::undelivered in whichever thread finds the piece undeliverable.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

namespace veltra {

// What becomes of a piece given while others wait for the reader.
struct Admission {
  enum class Verdict { Queue, Replace, Drop };

  static Admission queue() { return {}; }
  // In the place of the waiting piece at `index` (oldest first).
  static Admission replace(std::size_t index) { return {Verdict::Replace, index, {}}; }
  static Admission drop(std::string note = {}) { return {Verdict::Drop, 0, std::move(note)}; }

  Verdict verdict = Verdict::Queue;
  std::size_t replaced = 0;  // Replace: the index of the waiting piece (out of range: queued)
  std::string note;          // not empty: a line for standard error
};

// How long a wait for the writing goes on. The default waits as long as it takes.
struct WriteWait {
  // It gives up then at the latest.
  Clock::TimePoint deadline = Clock::TimePoint::max();
  // It gives up once the reader has taken no piece for this long, counted from `since` (by
  // default the wait's start) or from the last piece taken after it.
  std::optional<Clock::Duration> stall = std::nullopt;
  std::optional<Clock::TimePoint> since = std::nullopt;
};

enum class WaitEnd {
  Written,   // everything given before the wait's end is out (or undeliverable)
  Deadline,  // the deadline passed first
  Stalled,   // the reader took no piece for the stall (it wins over a deadline due as well)
};

struct WriterOptions {
  std::string thread_name = {};  // at most 15 characters are shown (the Linux limit)
  std::shared_ptr<Clock> clock = machine_clock();
};

namespace detail {

// What the waits read of a writer, under its lock.
struct WriteProgress {
  std::uint64_t taken = 0;           // pieces the thread has finished with
  Clock::TimePoint last_taken = {};  // when it finished the last one
};

// The wait of BackgroundWriter::wait_written, with the writer's lock held in `lock`.
WaitEnd wait_written(std::unique_lock<std::mutex>& lock, std::condition_variable& progressed,
                     Clock& clock, const std::function<bool()>& all_written,
                     const WriteProgress& progress, const WriteWait& bounds);

Status start_writing_thread(const std::string& name, std::move_only_function<void()> body);

}  // namespace detail

template <class Piece>
class BackgroundWriter {
 public:
  class Policy {
   public:
    virtual ~Policy() = default;
    // The bytes the piece counts for while it waits.
    virtual std::size_t size_of(const Piece& piece) const = 0;
    // What becomes of `piece`, given while `waiting` (oldest first; `waiting_bytes` in all) waits
    // for the reader.
    virtual Admission admit(const Piece& piece, const std::deque<Piece>& waiting,
                            std::size_t waiting_bytes) = 0;
    // The thread took a piece to write, leaving `waiting_bytes`: a note, or an empty text.
    virtual std::string taken(std::size_t waiting_bytes) {
      (void)waiting_bytes;
      return {};
    }
  };

  class Sink {
   public:
    virtual ~Sink() = default;
    // Puts the piece on the stream; false: the stream failed, and is given up.
    virtual bool write(const Piece& piece) = 0;
    // A piece that is never written: its write failed, the stream had been given up, or it was
    // given after `close`. (Those `close` hands back are not passed here.)
    virtual void undelivered(const Piece& piece) { (void)piece; }
  };

  // What `close` found unwritten.
  struct Closed {
    WaitEnd end = WaitEnd::Written;  // how the wait before closing ended
    std::optional<Piece> in_hand;    // being written: it still goes out
    std::deque<Piece> waiting;       // never written
  };

  BackgroundWriter(std::unique_ptr<Policy> policy, std::unique_ptr<Sink> sink,
                   WriterOptions options)
      : state_(std::make_shared<State>(std::move(policy), std::move(sink), std::move(options))) {}
  // The thread writes what is queued, then ends; nothing waits for it here.
  ~BackgroundWriter() {
    {
      std::lock_guard lock(state_->mutex);
      state_->ending = true;
    }
    state_->queued.notify_all();
  }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // From now on pieces are queued and written by the thread. On failure (why, in the error) they
  // go on being written at once.
  Status start() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.threaded) return {};
    auto started = detail::start_writing_thread(state.options.thread_name,
                                                [shared = state_] { shared->run(); });
    if (started) state.threaded = true;
    return started;
  }

  // Any thread; never waits for the reader (before `start`: writes the piece).
  void write(Piece piece) {
    State& state = *state_;
    std::string note;
    {
      std::unique_lock lock(state.mutex);
      if (state.closed) {
        lock.unlock();
        state.sink->undelivered(piece);
        return;
      }
      if (!state.threaded) {
        state.deliver(piece);
        return;
      }
      Admission admission = state.policy->admit(piece, state.waiting, state.waiting_bytes);
      note = std::move(admission.note);
      if (admission.verdict == Admission::Verdict::Replace &&
          admission.replaced < state.waiting.size()) {
        Piece& replaced = state.waiting[admission.replaced];
        state.waiting_bytes -= state.policy->size_of(replaced);
        state.waiting_bytes += state.policy->size_of(piece);
        replaced = std::move(piece);
      } else if (admission.verdict != Admission::Verdict::Drop) {
        state.waiting_bytes += state.policy->size_of(piece);
        state.waiting.push_back(std::move(piece));
      }
    }
    state.queued.notify_one();
    if (!note.empty()) log_line(note);
  }

  // Waits within `bounds` until every piece given so far is out (written, or undeliverable).
  WaitEnd wait_written(const WriteWait& bounds) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    return detail::wait_written(
        lock, state.progressed, *state.options.clock, [&] { return state.all_written(); },
        state.progress, bounds);
  }

  // Pieces given and not yet out: those waiting and the one being written.
  std::size_t unwritten() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size() + (state_->in_hand ? 1 : 0);
  }

  // Waits within `bounds` as `wait_written` does, then ends the writing at once, with no piece
  // given in between. Called again, it waits for the piece still being written.
  Closed close(const WriteWait& bounds) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    Closed closed;
    closed.end = detail::wait_written(
        lock, state.progressed, *state.options.clock, [&] { return state.all_written(); },
        state.progress, bounds);
    state.closed = true;
    closed.in_hand = state.in_hand;
    closed.waiting = std::exchange(state.waiting, {});
    state.waiting_bytes = 0;
    state.queued.notify_all();
    return closed;
  }

 private:
  struct State {
    State(std::unique_ptr<Policy> p, std::unique_ptr<Sink> s, WriterOptions o)
        : policy(std::move(p)), sink(std::move(s)), options(std::move(o)) {}

    bool all_written() const { return waiting.empty() && !in_hand; }

    // Writes the piece unless the stream was given up; under the lock, or in the thread.
    void deliver(const Piece& piece) {
      if (!given_up && sink->write(piece)) return;
      given_up = true;
      sink->undelivered(piece);
    }

    void run() {
      std::unique_lock lock(mutex);
      for (;;) {
        queued.wait(lock, [&] { return !waiting.empty() || ending || closed; });
        if (waiting.empty()) return;
        in_hand.emplace(std::move(waiting.front()));
        waiting.pop_front();
        waiting_bytes -= policy->size_of(*in_hand);
        const std::string note = policy->taken(waiting_bytes);
        const bool lost = given_up;
        lock.unlock();
        // `in_hand` changes only under the lock in this thread: `close` may read it meanwhile.
        if (!note.empty()) log_line(note);
        const bool written = !lost && sink->write(*in_hand);
        if (!written) sink->undelivered(*in_hand);
        lock.lock();
        if (!written) given_up = true;
        in_hand.reset();
        ++progress.taken;
        progress.last_taken = options.clock->now();
        progressed.notify_all();
      }
    }

    const std::unique_ptr<Policy> policy;
    const std::unique_ptr<Sink> sink;
    const WriterOptions options;

    mutable std::mutex mutex;
    std::condition_variable queued;      // a piece was queued, or the writing ends
    std::condition_variable progressed;  // the thread finished with a piece
    std::deque<Piece> waiting;
    std::size_t waiting_bytes = 0;
    std::optional<Piece> in_hand;  // the piece the thread is writing
    detail::WriteProgress progress;
    bool threaded = false;  // the thread runs
    bool ending = false;    // the thread ends once nothing waits
    bool closed = false;    // nothing more is written
    bool given_up = false;  // a write failed
  };

  std::shared_ptr<State> state_;
};

}  // namespace veltra
