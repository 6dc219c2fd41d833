// End-to-end throughput and latency of the HID receive path: the simulated board streams
// 64-byte input reports, the actor reads each through the read step, and the event reaches the
// sink. Prints reports per second with the board streaming as fast as it can, and the latency
// from report to event at 1,000 reports per second (a full-speed interrupt endpoint's rate).
//
//   hid_throughput_bench [reports=200000] [paced_reports=5000]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "hid/hid_actor.hpp"
#include "ipc/hid_commands.hpp"
#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Notes when each numbered report's event arrives ("#123" in the text).
class TimingSink final : public veltra::EventSink {
 public:
  explicit TimingSink(std::size_t capacity) : received_(capacity) {}

  void emit(std::string_view event, const veltra::Json& payload) override {
    if (event == "device-status") {
      std::lock_guard lock(mutex_);
      connected_ = payload.get<bool>();
      changed_.notify_all();
      return;
    }
    if (event != "hid-rx-data") return;
    const auto now = Clock::now();
    const std::string& text = payload.get_ref<const std::string&>();
    std::size_t number = 0;
    std::from_chars(text.data() + 1, text.data() + text.size(), number);
    std::lock_guard lock(mutex_);
    if (number < received_.size()) received_[number] = now;
    if (++count_ == target_) changed_.notify_all();
  }

  void expect(std::size_t count) {
    std::lock_guard lock(mutex_);
    count_ = 0;
    target_ = count;
  }
  bool wait_all(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= target_; });
  }
  bool wait_connected() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return connected_; });
  }
  Clock::time_point received(std::size_t number) {
    std::lock_guard lock(mutex_);
    return received_[number];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> received_;
  std::size_t count_ = 0;
  std::size_t target_ = 0;
  bool connected_ = false;
};

std::vector<std::uint8_t> numbered_report(std::size_t number) {
  std::vector<std::uint8_t> report(64, 0);
  report[0] = 0x02;
  char* begin = reinterpret_cast<char*>(report.data()) + 1;
  *begin = '#';
  std::to_chars(begin + 1, begin + 40, number);
  std::fill(report.begin() + 41, report.end(), 'x');  // a full report of text
  return report;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t burst = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200'000;
  const std::size_t paced = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5'000;

  auto world = std::make_shared<veltra::sim::World>(std::make_shared<veltra::SystemClock>());
  veltra::sim::BoardConfig config = veltra::sim::default_board();
  config.firmware.keepalive = 0ms;
  config.telemetry.drift = false;
  auto board = *world->attach(config);
  auto sink = std::make_shared<TimingSink>(std::max(burst, paced));
  auto actor = veltra::spawn_hid_actor(veltra::sim::sim_hid_backend(world),
                                       veltra::hid_events_to(veltra::AppHandle(sink)));
  if (!actor) {
    std::fprintf(stderr, "%s\n", actor.error().c_str());
    return 1;
  }
  if (!sink->wait_connected()) {  // the first reconnection scan opens the board
    std::fprintf(stderr, "the board was not opened\n");
    return 1;
  }

  // Burst: the board streams as fast as reports can be queued.
  sink->expect(burst);
  const auto burst_start = Clock::now();
  std::thread producer([&] {
    for (std::size_t n = 0; n < burst; ++n)
      board->push_input_report(numbered_report(n));
  });
  const bool burst_done = sink->wait_all(120s);
  producer.join();
  if (!burst_done) {
    std::fprintf(stderr, "not every report arrived\n");
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(sink->received(burst - 1) - burst_start).count();
  std::printf("burst: %zu reports in %.3f s = %.0f reports/s\n", burst, seconds, burst / seconds);

  // Paced: one report per millisecond; latency from queuing the report to its event.
  sink->expect(paced);
  std::vector<Clock::time_point> sent(paced);
  auto next = Clock::now();
  for (std::size_t n = 0; n < paced; ++n) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    sent[n] = Clock::now();
    board->push_input_report(numbered_report(n));
  }
  if (!sink->wait_all(30s)) {
    std::fprintf(stderr, "not every paced report arrived\n");
    return 1;
  }
  std::vector<double> latency(paced);
  for (std::size_t n = 0; n < paced; ++n)
    latency[n] = micros(sink->received(n) - sent[n]);
  std::sort(latency.begin(), latency.end());
  auto at = [&](double q) { return latency[static_cast<std::size_t>(q * (paced - 1))]; };
  std::printf("paced at 1000 reports/s: latency p50 %.1f us, p99 %.1f us, max %.1f us\n", at(0.5),
              at(0.99), latency.back());
  return 0;
}
