// The headless host under load and against a hostile server: every request answered (or the
// host ending cleanly), memory bounded, and a clean exit.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/child_process.hpp"
#include "support/http/http_test_server.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;

// Generous: the host idles at a few tens of MiB; an image is held at most once or twice.
constexpr std::size_t kPeakMemoryBoundKiB = 768 * 1024;

// The child's peak resident memory so far (VmHWM), in KiB.
std::size_t peak_memory_kib(const testing::ChildProcess& child) {
  std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
  // Linux leaves the Vm lines out once a process has exited, so the reading has to be taken while
  // the child still runs; expect_clean_end therefore takes it before closing the input.
  for (std::string line; std::getline(status, line);) {
    // The 6 skips "VmHWM:"; stoul then passes over the blanks and stops at the unit, so "VmHWM:
    // 20480 kB" gives 20480.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Reads lines until `count` replies came; the replies by id (events are dropped).
std::map<Json, Json> replies(HeadlessHost& host, std::size_t count) {
  std::map<Json, Json> got;
  while (got.size() < count) {
    Json line = host.next(60s);
    // A discarded line means nothing more came. The map is then returned short instead of waiting
    // on, which is why callers compare its size with the number of requests.
    if (line.is_discarded()) break;
    if (line.contains("id")) {
      // A second reply to the same id fails the test here and does not count towards `count`,
      // because emplace leaves the map unchanged.
      EXPECT_TRUE(got.emplace(line["id"], line).second) << line.dump();
    }
  }
  return got;
}

void expect_clean_end(HeadlessHost& host) {
  EXPECT_LT(peak_memory_kib(host.process()), kPeakMemoryBoundKiB);
  // The end of its input is what makes the host exit, so this helper has to be the last use of the
  // host in a test.
  host.process().close_stdin();
  EXPECT_EQ(host.process().wait(30s), 0);
  EXPECT_EQ(host.process().stderr_text().find("panicked"), std::string::npos);
}

TEST(HeadlessStress, AThousandConcurrentCommandsAreEachAnsweredOnce) {
  HeadlessHost host({"--simulate"});
  constexpr int kCount = 1000;
  const char* commands[] = {"list_devices", "fw_diagnose", "list_uboot_devices", "Nope"};
  // All thousand requests go out before the first reply is read, so they pile up in the host.
  // Replies are matched by id, not by order of arrival.
  for (int id = 0; id < kCount; ++id)
    host.send({{"id", id}, {"cmd", commands[id % 4]}, {"args", Json::object()}});
  const auto got = replies(host, kCount);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (const auto& [id, reply] : got) {
    // Ids 3, 7, 11 and so on carry "Nope", the fourth command: 250 replies must be errors and the
    // other 750 must not.
    const bool unknown = id.get<int>() % 4 == 3;
    EXPECT_EQ(reply.contains("err"), unknown) << reply.dump();
  }
  expect_clean_end(host);
}

TEST(HeadlessStress, ConnectDisconnectAndSendStormsLeaveTheLinkUsable) {
  HeadlessHost host({"--simulate"});
  constexpr int kRounds = 200;
  int id = 0;
  // Each round takes four ids, so id % 4 tells the step: 0 connects, 1 sends a short text, 2 a
  // long one and 3 disconnects. 200 rounds make 800 requests.
  for (int round = 0; round < kRounds; ++round) {
    host.send({{"id", id++}, {"cmd", "connect_hid"}, {"args", {{"path", "/dev/hidraw-sim0"}}}});
    host.send({{"id", id++}, {"cmd", "send_cmd"}, {"args", {{"cmd", "echo storm"}}}});
    host.send({{"id", id++}, {"cmd", "send_cmd"}, {"args", {{"cmd", std::string(4000, 's')}}}});
    host.send({{"id", id++}, {"cmd", "disconnect_hid"}, {"args", Json::object()}});
  }
  const auto got = replies(host, static_cast<std::size_t>(id));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(id));
  for (const auto& [request, reply] : got) {
    // Only a text cut short by the disconnect behind it may fail, and it says so.
    if (reply.contains("err")) {
      // Id 6, for example, is 4 + 2: the long text of the second round. An error on a connect, a
      // short echo or a disconnect fails the test.
      EXPECT_EQ(request.get<int>() % 4, 2) << reply.dump();
    }
  }
  // Still a working link.
  EXPECT_EQ(host.call("last", "connect_hid", {{"path", "/dev/hidraw-sim0"}})["ok"], Json(nullptr));
  expect_clean_end(host);
}

TEST(HeadlessStress, EndOfInputWithCommandsInFlightEndsCleanly) {
  HeadlessHost host({"--simulate"});
  // Even ids connect and odd ids diagnose. The replies are neither read nor counted, as only the
  // exit status and the absence of a panic matter here.
  for (int id = 0; id < 100; ++id) {
    host.send({{"id", id},
               {"cmd", id % 2 ? "fw_diagnose" : "connect_hid"},
               {"args", {{"path", "/dev/hidraw-sim0"}}}});
  }
  host.process().close_stdin();
  EXPECT_EQ(host.process().wait(30s), 0);
  EXPECT_EQ(host.process().stderr_text().find("panicked"), std::string::npos);
}

// ---- a hostile server --------------------------------------------------------------------

class HostileServer : public ::testing::Test {
 protected:
  // 260 MiB without a length: more than any image may be.
  const std::shared_ptr<const std::string> endless_ =
      std::make_shared<const std::string>(260u << 20, 'e');
  // Declared after endless_ because the handler uses it: members are destroyed in reverse order,
  // so the server goes first. The body is shared by pointer, which spares a copy of 260 MiB per
  // request.
  HttpTestServer server_{[this](const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/endless") {
      // With no length given, the body ends where the connection closes, so the client can only
      // notice the excess by counting: 260 MiB is 272629760 bytes, 4 MiB over the limit of
      // 268435456 in the expected error.
      response.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      response.body = endless_;
    } else if (request.target == "/huge-length") {
      // No body follows, so the refusal has to come from the announced length alone.
      response.head = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n";
    } else if (request.target == "/huge-headers") {
      response.head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(1u << 20, 'h') +
                      "\r\nContent-Length: 2\r\n\r\n";
      response.body = std::make_shared<const std::string>("ok");
    } else if (request.target == "/bad-location") {
      // The bracket of the IPv6 address is never closed, so the target cannot be parsed as a URL.
      response = HttpResponse::status(302, "Found", "not an image", {{"Location", "http://[::1/"}});
    } else if (request.target == "/loop") {
      response = HttpResponse::redirect(302, "/loop");
    } else {
      response = HttpResponse::status(404, "Not Found");
    }
    return response;
  }};

  Json update(HeadlessHost& host, const std::string& path) {
    // The path doubles as the request id, which keeps the ids of the five cases distinct.
    return host.call(path, "flash_firmware_elevated",
                     {{"url", server_.url(path)}, {"nonce", ""}, {"sha256", ""}}, 60s);
  }
};

TEST_F(HostileServer, EveryAttackEndsWithAClearTextAndNothingFlashed) {
  HeadlessHost host({"--simulate"});
  const std::string too_large =
      "fetch firmware: response body larger than 268435456 bytes for url (";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/endless", too_large + server_.url("/endless") + ")"},
      {"/huge-length", too_large + server_.url("/huge-length") + ")"},
      {"/huge-headers",
       "fetch firmware: error sending request for url (" + server_.url("/huge-headers") + ")"},
      {"/bad-location",
       "fetch firmware: error following redirect for url (" + server_.url("/bad-location") + ")"},
      {"/loop", "fetch firmware: error following redirect for url (" + server_.url("/loop") + ")"},
  };
  // One host takes all cases in turn, so each case also shows that the failure before it left the
  // host working. A reply without "err" yields an empty text and fails the comparison.
  for (const auto& c : cases)
    EXPECT_EQ(update(host, c.path).value("err", ""), c.error) << c.path;
  for (const Json& event : host.events())
    EXPECT_NE(event["event"], "fw-progress") << event.dump();
  // A second sign besides the missing progress events: the simulator's own log must have stayed
  // empty through all five cases.
  EXPECT_EQ(host.call("log", "sim_usb_log")["ok"], Json::array());
  expect_clean_end(host);
}

}  // namespace
}  // namespace veltra
