// Event delivery into the real page: a native thread emits "hid-rx-data" at a fixed rate (and
// then as fast as it can) while the page checks that nothing is lost or reordered. Latency is
// a round trip on one clock, this process's steady clock: from the emit of a sampled event to
// the arrival of the page's acknowledgement, sent from its handler (the way back is one IPC
// message, about a third of a millisecond). Needs a display (xvfb-run).
//
//   event_delivery_bench [--rate N] [--seconds S] [--flood COUNT]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "shell/platform/gtk/gtk_backend.hpp"

namespace {

using namespace veltra;
using Clock = std::chrono::steady_clock;

// The page: one phase per bench_start; every `ack_every`-th event is acknowledged from its
// handler; the page's own counts come back with bench_report.
// Its script is a file of its own: the app's scheme forbids inline script.
constexpr const char* kPage = R"html(<!doctype html><meta charset="utf-8"><title>bench</title>
<script type="module" src="./bench.js"></script>)html";
constexpr const char* kScript = R"js(
const bridge = window.__veltra;
async function phase(name, rate, count, ackEvery) {
  let received = 0, next = 0, outOfOrder = 0, last = 0;
  const acks = [];
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const unlisten = bridge.listen('hid-rx-data', (payload) => {
    const seq = Number(payload);
    if (seq % ackEvery === 0) acks.push(bridge.invoke('bench_ack', { seq }));
    last = performance.now();
    received++;
    if (seq !== next) outOfOrder++;
    next = seq + 1;
    if (received === count) done();
  });
  const started = performance.now();
  await bridge.invoke('bench_start', { rate, count });
  const limit = (rate ? count / rate * 1000 : 0) + 20000;
  await Promise.race([finished, new Promise((r) => setTimeout(r, limit))]);
  unlisten();
  await Promise.all(acks);
  await bridge.invoke('bench_report', {
    name, rate, sent: count, received, out_of_order: outOfOrder,
    absorbed_per_s: received / ((last - started) / 1000),
  });
}
const params = await bridge.invoke('bench_params');
await phase('steady', params.rate, params.rate * params.seconds, 10);
await phase('flood', 0, params.flood, 1000);
await bridge.invoke('bench_done');
)js";

struct Params {
  int rate = 1000;
  int seconds = 10;
  int flood = 300000;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One phase's emit times, written by the emitting thread and read by acknowledgements on the
// main thread, and the round trips measured so far (main thread only).
class RoundTrips {
 public:
  explicit RoundTrips(int count)
      : emitted_(std::make_unique<std::atomic<std::int64_t>[]>(count)), count_(count) {}

  void emitted(int seq) { emitted_[seq].store(now_ns(), std::memory_order_relaxed); }

  void acknowledged(int seq) {
    if (seq < 0 || seq >= count_) return;
    std::int64_t sent = emitted_[seq].load(std::memory_order_relaxed);
    if (sent != 0) round_trips_ms_.push_back(static_cast<double>(now_ns() - sent) / 1e6);
  }

  // p50, p99 and max of the round trips, in milliseconds.
  Json percentiles() {
    std::ranges::sort(round_trips_ms_);
    auto at = [&](double q) {
      if (round_trips_ms_.empty()) return 0.0;
      auto index = static_cast<std::size_t>(q * static_cast<double>(round_trips_ms_.size()));
      return round_trips_ms_[std::min(index, round_trips_ms_.size() - 1)];
    };
    return Json{{"round_trips", round_trips_ms_.size()},
                {"rtt_p50_ms", at(0.5)},
                {"rtt_p99_ms", at(0.99)},
                {"rtt_max_ms", at(1.0)}};
  }

 private:
  std::unique_ptr<std::atomic<std::int64_t>[]> emitted_;
  int count_;
  std::vector<double> round_trips_ms_;
};

void emit_events(AppHandle app, int rate, int count, RoundTrips& trips) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    }
    trips.emitted(i);
    app.emit("hid-rx-data", std::to_string(i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Params params;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (option == "--rate") params.rate = value;
    if (option == "--seconds") params.seconds = value;
    if (option == "--flood") params.flood = value;
  }
  auto dir = std::filesystem::temp_directory_path() / "veltra-event-bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "index.html") << kPage;
  std::ofstream(dir / "bench.js") << kScript;

  GtkBackendOptions options;
  options.ui_dir = dir.string();
  auto backend = make_gtk_backend(options);
  if (!backend) {
    log_line(backend.error());
    return 1;
  }
  Shell shell(std::move(*backend));
  std::unique_ptr<RoundTrips> trips;
  std::jthread emitter;
  shell.commands().add_sync("bench_params", [&](CommandContext&, const CommandArgs&) {
    return CommandResult(
        Json{{"rate", params.rate}, {"seconds", params.seconds}, {"flood", params.flood}});
  });
  shell.commands().add_sync("bench_start", [&](CommandContext& context, const CommandArgs& args) {
    int rate = args.json().value("rate", 0);
    int count = args.json().value("count", 0);
    emitter = std::jthread();  // the previous phase's thread is done before its times go
    trips = std::make_unique<RoundTrips>(count);
    emitter = std::jthread([app = context.app, rate, count, &trips = *trips] {
      emit_events(app, rate, count, trips);
    });
    return CommandResult(nullptr);
  });
  shell.commands().add_sync("bench_ack", [&](CommandContext&, const CommandArgs& args) {
    if (trips) trips->acknowledged(args.json().value("seq", -1));
    return CommandResult(nullptr);
  });
  shell.commands().add_sync("bench_report", [&](CommandContext&, const CommandArgs& args) {
    Json report = args.json();
    if (trips) report.update(trips->percentiles());
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    return CommandResult(nullptr);
  });
  shell.commands().add_sync("bench_done", [&](CommandContext&, const CommandArgs&) {
    shell.backend().request_exit(0);
    return CommandResult(nullptr);
  });
  auto result = shell.run();
  emitter = std::jthread();
  if (!result) {
    log_line(result.error());
    return 1;
  }
  return *result;
}
