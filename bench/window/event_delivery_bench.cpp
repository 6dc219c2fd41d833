// Event delivery into the real page: a native thread emits "hid-rx-data" at a fixed rate (and
// then as fast as it can) while the page checks that nothing is lost or reordered and measures
// the latency from emit to handler. Needs a display (xvfb-run).
//
//   event_delivery_bench [--rate N] [--seconds S] [--flood COUNT]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "shell/platform/gtk/gtk_backend.hpp"

namespace {

using namespace veltra;
using Clock = std::chrono::system_clock;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// The page: one phase per bench_start; the results come back with bench_report.
constexpr const char* kPage = R"html(<!doctype html><meta charset="utf-8"><title>bench</title>
<script type="module">
const bridge = window.__veltra;
const now = () => performance.timeOrigin + performance.now();
async function phase(name, rate, count) {
  const latencies = [];
  let next = 0, outOfOrder = 0, first = 0, last = 0;
  let done;
  const finished = new Promise((resolve) => { done = resolve; });
  const unlisten = bridge.listen('hid-rx-data', (payload) => {
    const comma = payload.indexOf(',');
    const seq = Number(payload.slice(0, comma));
    const t = now();
    if (!first) first = t;
    last = t;
    latencies.push(t - Number(payload.slice(comma + 1)));
    if (seq !== next) outOfOrder++;
    next = seq + 1;
    if (latencies.length === count) done();
  });
  const started = now();
  await bridge.invoke('bench_start', { rate, count });
  const limit = (rate ? count / rate * 1000 : 0) + 20000;
  await Promise.race([finished, new Promise((r) => setTimeout(r, limit))]);
  unlisten();
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  await bridge.invoke('bench_report', {
    name, rate, sent: count, received: latencies.length, out_of_order: outOfOrder,
    p50_ms: at(0.5), p99_ms: at(0.99), max_ms: latencies[latencies.length - 1],
    absorbed_per_s: latencies.length / ((last - started) / 1000),
  });
}
const params = await bridge.invoke('bench_params');
await phase('steady', params.rate, params.rate * params.seconds);
await phase('flood', 0, params.flood);
await bridge.invoke('bench_done');
</script>)html";

struct Params {
  int rate = 1000;
  int seconds = 10;
  int flood = 300000;
};

void emit_events(AppHandle app, int rate, int count) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    }
    char payload[64];
    std::snprintf(payload, sizeof payload, "%d,%.3f", i, epoch_ms());
    app.emit("hid-rx-data", std::string(payload));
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

  GtkBackendOptions options;
  options.ui_dir = dir.string();
  auto backend = make_gtk_backend(options);
  if (!backend) {
    log_line(backend.error());
    return 1;
  }
  Shell shell(std::move(*backend));
  std::jthread emitter;
  shell.commands().add_sync("bench_params", [&](CommandContext&, const CommandArgs&) {
    return CommandResult(
        Json{{"rate", params.rate}, {"seconds", params.seconds}, {"flood", params.flood}});
  });
  shell.commands().add_sync("bench_start", [&](CommandContext& context, const CommandArgs& args) {
    int rate = args.json().value("rate", 0);
    int count = args.json().value("count", 0);
    emitter = std::jthread([app = context.app, rate, count] { emit_events(app, rate, count); });
    return CommandResult(nullptr);
  });
  shell.commands().add_sync("bench_report", [&](CommandContext&, const CommandArgs& args) {
    std::printf("%s\n", args.json().dump().c_str());
    std::fflush(stdout);
    return CommandResult(nullptr);
  });
  shell.commands().add_sync("bench_done", [&](CommandContext&, const CommandArgs&) {
    shell.backend().request_exit(0);
    return CommandResult(nullptr);
  });
  auto result = shell.run();
  if (!result) {
    log_line(result.error());
    return 1;
  }
  return *result;
}
