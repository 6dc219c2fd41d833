// fetch_firmware of a 256 MiB image from a loopback server next to `curl -o /dev/null` on the
// same URL. Targets: wall time at most 1.1x curl's; peak resident memory at most
// 1.1 x image + 32 MiB. The CPU time of each side is printed too: on a busy machine the wall
// times follow the scheduler more than the code.
//
// The server runs in a child process, forked before anything else, so that its copy of the
// image does not count in this process's peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/fetch.hpp"
#include "support/http/http_test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kImageSize = 256u << 20;
constexpr int kRounds = 5;

// Serves the image until the parent closes `stop_fd`; reports the port on `port_fd`.
[[noreturn]] void serve(int port_fd, int stop_fd) {
  auto image = std::make_shared<std::string>(kImageSize, '\0');
  for (std::size_t i = 0; i < image->size(); ++i)
    (*image)[i] = static_cast<char>(i * 131 >> 7);
  veltra::testing::HttpTestServer server([image](const veltra::testing::HttpRequest&) {
    veltra::testing::HttpResponse response;
    response.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image->size()) +
                    "\r\nContent-Type: application/octet-stream\r\n\r\n";
    response.body = image;
    return response;
  });
  const std::uint16_t port = server.port();
  (void)!::write(port_fd, &port, sizeof port);
  char byte;
  while (::read(stop_fd, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// User and system CPU time of this process (RUSAGE_SELF) or of its waited-for children
// (RUSAGE_CHILDREN: curl and its shell; the server is waited for only at the end).
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  int port_pipe[2], stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(stop_pipe[1]);
    serve(port_pipe[1], stop_pipe[0]);
  }
  ::close(stop_pipe[0]);
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/image.bin";

  const long rss_before_kib = peak_rss_kib();
  std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    double cpu_start = cpu_seconds(RUSAGE_SELF);
    {
      auto body = veltra::fetch_firmware(url, "");
      if (!body || body->size() != kImageSize) {
        std::fprintf(stderr, "download failed: %s\n", body ? "short body" : body.error().c_str());
        return 1;
      }
    }
    ours.push_back(seconds_since(start));
    ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_start);

    const std::string command = "curl -s -f -o /dev/null " + url;
    start = Clock::now();
    cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(seconds_since(start));
    theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
  }
  const long peak_kib = peak_rss_kib();

  ::close(stop_pipe[1]);
  ::waitpid(server, nullptr, 0);

  const double image_mib = static_cast<double>(kImageSize) / (1 << 20);
  const double ours_s = median(ours), theirs_s = median(theirs);
  const double peak_mib = static_cast<double>(peak_kib) / 1024;
  const double memory_limit_mib = 1.1 * image_mib + 32;
  std::printf("image                : %.0f MiB over loopback, %d rounds (medians)\n", image_mib,
              kRounds);
  std::printf("fetch_firmware       : %.3f s (%.0f MiB/s)\n", ours_s, image_mib / ours_s);
  std::printf("curl -o /dev/null    : %.3f s (%.0f MiB/s)\n", theirs_s, image_mib / theirs_s);
  std::printf("time ratio           : %.2fx (target <= 1.10x)\n", ours_s / theirs_s);
  std::printf("CPU time             : %.3f s vs curl's %.3f s (%.2fx)\n", median(ours_cpu),
              median(theirs_cpu), median(ours_cpu) / median(theirs_cpu));
  std::printf("peak resident memory : %.1f MiB (%.1f MiB before; target <= %.1f MiB)\n", peak_mib,
              static_cast<double>(rss_before_kib) / 1024, memory_limit_mib);
  return 0;
}
