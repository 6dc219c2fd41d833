// The headless host's envelope, driven through a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HeadlessHost;

TEST(Headless, MalformedLinesGetAnErrorAndTheHostGoesOn) {
  HeadlessHost host;
  struct Case {
    std::string line;
    Json id;
    std::string error_start;
  };
  const Case cases[] = {
      {"this is not json", nullptr, "invalid request"},
      {"[1,2]", nullptr, "invalid request"},
      {R"({"id":3})", 3, "invalid request"},
      {R"({"id":"a","cmd":5})", "a", "invalid request"},
      {R"({"id":4,"cmd":"Nope","args":[]})", 4, "invalid request"},
      {R"({"id":{"x":1},"cmd":"Nope"})", nullptr, "invalid request"},
      {R"({"id":5,"cmd":"Nope"})", 5, "Command Nope not found"},
      {R"({"cmd":"Nope"})", nullptr, "Command Nope not found"},
      {R"({"id":"s-1","cmd":"list_devices ","args":{}})", "s-1", "Command list_devices  not found"},
      // Ids that would come back as other numbers cannot be paired with their request.
      {R"({"id":-9223372036854775808,"cmd":"Nope"})", Json(INT64_MIN), "Command Nope not found"},
      {R"({"id":18446744073709551615,"cmd":"Nope"})", Json(UINT64_MAX), "Command Nope not found"},
      {R"({"id":18446744073709551616,"cmd":"Nope"})", nullptr, "invalid request: `id`"},
      {R"({"id":1.5,"cmd":"Nope"})", nullptr, "invalid request: `id`"},
      {R"({"id":2.0,"cmd":"Nope"})", nullptr, "invalid request: `id`"},
      {R"({"id":true,"cmd":"Nope"})", nullptr, "invalid request: `id`"},
  };
  for (const auto& c : cases) {
    host.process().write_line(c.line);
    Json reply = host.next();
    ASSERT_FALSE(reply.is_discarded()) << "no reply to " << c.line;
    EXPECT_EQ(reply["id"], c.id) << c.line;
    ASSERT_TRUE(reply["err"].is_string()) << reply.dump();
    EXPECT_TRUE(reply["err"].get<std::string>().starts_with(c.error_start)) << reply.dump();
    EXPECT_FALSE(reply.contains("ok"));
  }
  host.process().close_stdin();
  EXPECT_EQ(host.process().wait(10s), 0);
}

TEST(Headless, DeeplyNestedRequestsAreRefusedBeforeTheyAreParsed) {
  HeadlessHost host;
  auto nested = [](std::size_t depth) {
    return R"({"id":1,"cmd":"Nope","args":{"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  host.process().write_line(nested(50'000));
  Json reply = host.next();
  ASSERT_FALSE(reply.is_discarded()) << "the host did not survive";
  EXPECT_EQ(reply.dump(), R"({"id":null,"err":"invalid request: nested deeper than 64 levels"})");
  // The request and its arguments are two levels, so 62 arrays inside still pass.
  host.process().write_line(nested(62));
  EXPECT_EQ(host.next()["err"], "Command Nope not found");
  host.process().write_line(nested(63));
  EXPECT_EQ(host.next()["err"], "invalid request: nested deeper than 64 levels");
  host.process().close_stdin();
  EXPECT_EQ(host.process().wait(10s), 0);
}

TEST(Headless, BlankLinesAreIgnoredAndEndOfInputExitsCleanly) {
  HeadlessHost host;
  host.process().write_line("");
  host.process().write_line("   ");
  host.process().close_stdin();
  Json line = host.next(2s);
  if (testing::is_wine_hid_report(line)) line = host.next(2s);
  EXPECT_TRUE(line.is_discarded()) << "no output for blank lines: " << line.dump();
  EXPECT_EQ(host.process().wait(10s), 0);
}

TEST(Headless, TerminationSignalsEndTheHostCleanly) {
#ifdef _WIN32
  // Windows has the console's control events instead: Ctrl+Break reaches a child in a process
  // group of its own (ChildProcess::send_signal). Closing the console, logoff and shutdown
  // (the hang-up) cannot be sent from one program to another, and nothing like SIGTERM exists.
  const int signals[] = {SIGBREAK};
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine does not deliver Ctrl+Break to the child's process group";
  }
#else
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
#endif
  for (int sig : signals) {
    HeadlessHost host;
    // One round trip proves the host is up before the signal arrives.
    EXPECT_TRUE(host.call(1, "Nope")["err"].is_string());
    host.process().send_signal(sig);
    EXPECT_EQ(host.process().wait(10s), 0) << "signal " << sig;
  }
}

TEST(Headless, FacilityCallsOutsideTheGrantsAreRefused) {
  HeadlessHost host;
  host.send({{"id", 9}, {"facility", "opener"}, {"op", "open_path"}, {"args", {{"path", "/"}}}});
  Json reply = host.next();
  EXPECT_EQ(reply["id"], 9);
  EXPECT_EQ(reply["err"], "facility call not allowed: opener.open_path");
}

// ---- what goes on outside while a board is being written ----------------------------------

// A host with the simulated board, writing an image in small blocks so that the writing stage
// lasts long enough to act during it.
class UpdateUnderWay : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = std::filesystem::temp_directory_path() /
             ("veltra-headless-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(image_, std::ios::binary);
    for (int i = 0; i < 96 * 1024; ++i)
      out.put(static_cast<char>(i * 13 + 7));
  }
  void TearDown() override { std::filesystem::remove(image_); }

  // Starts the update and returns once the board is being written.
  void start_writing(HeadlessHost& host) {
    ASSERT_EQ(host.call("slow", "sim_usb_configure", {{"usb", {{"write_size", 64}}}})["ok"].value(
                  "write_size", 0),
              64);
    host.send({{"id", "update"},
               {"cmd", "flash_firmware_file"},
               {"args", {{"path", image_.string()}, {"nonce", ""}, {"sha256", ""}}}});
    for (;;) {
      Json line = host.next(30s);
      ASSERT_FALSE(line.is_discarded()) << "the update never started writing";
      ASSERT_FALSE(line.contains("id")) << "the update ended early: " << line.dump();
      if (line.value("event", "") == "fw-progress" && line["payload"].contains("percent")) return;
    }
  }

  // The update's reply on stdout, reading to the end of the output; nullopt: none came.
  static std::optional<Json> reply_on_stdout(HeadlessHost& host) {
    std::optional<Json> reply;
    for (Json line = host.next(60s); !line.is_discarded(); line = host.next(60s)) {
      if (line.value("id", Json()) == "update") reply = line;
    }
    return reply;
  }

  // Sends requests whose replies, never read, fill the pipe of the host's standard output many
  // times over; returns their ids in the order sent.
  static std::vector<std::string> send_unread_requests(HeadlessHost& host) {
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) {
      ids.push_back("unread-" + std::to_string(i) + ":" + std::string(4096, '.'));
      host.send({{"id", ids.back()}, {"cmd", "Nope"}});
    }
    return ids;
  }

  // Whether `text` shows up on the host's standard error within a minute.
  static bool wait_for_log(HeadlessHost& host, const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (host.process().stderr_text().find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Every line left on the host's standard output, to its end.
  static std::vector<Json> read_to_end(HeadlessHost& host) {
    std::vector<Json> lines;
    for (Json line = host.next(60s); !line.is_discarded(); line = host.next(60s)) {
      lines.push_back(std::move(line));
    }
    return lines;
  }

  std::filesystem::path image_;
};

#ifndef _WIN32
// Linux only: a hang-up cannot be sent to a program on Windows (docs/windows.md).
// The terminal closing sends SIGHUP (the shell passes one on and the kernel sends another when
// the shell ends); nobody is left to insist, so however many come, the write goes to its end.
TEST_F(UpdateUnderWay, HangUpsLetTheWriteFinish) {
  struct Case {
    const char* what;
    std::function<void(ChildProcess&)> act;
  };
  const Case cases[] = {
      {"one hang-up", [](ChildProcess& p) { p.send_signal(SIGHUP); }},
      {"two hang-ups",
       [](ChildProcess& p) {
         p.send_signal(SIGHUP);
         std::this_thread::sleep_for(100ms);
         p.send_signal(SIGHUP);
       }},
      {"end of input, then a hang-up",
       [](ChildProcess& p) {
         p.close_stdin();
         std::this_thread::sleep_for(100ms);
         p.send_signal(SIGHUP);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessHost host({"--simulate"});
    start_writing(host);
    c.act(host.process());
    const auto reply = reply_on_stdout(host);
    ASSERT_TRUE(reply) << host.process().stderr_text();
    EXPECT_EQ(reply->value("ok", Json("error")), Json(nullptr)) << reply->dump();
    EXPECT_EQ(host.process().wait(10s), 0);
    const std::string log = host.process().stderr_text();
    EXPECT_NE(log.find("[SHUTDOWN] waiting for the running firmware update to finish"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[SHUTDOWN] quitting now"), std::string::npos) << log;
  }
}

#endif  // _WIN32

// A controller that went away mid-update: nothing reads the host's output any more and its input
// has ended. The update still runs to its end; its reply goes to the log, then the host exits.
TEST_F(UpdateUnderWay, AControllerThatClosedBothPipesDoesNotStopTheWrite) {
  HeadlessHost host({"--simulate"});
  start_writing(host);
  host.process().close_stdout();
  host.process().close_stdin();
  EXPECT_EQ(host.process().wait(60s), 0);
  const std::string log = host.process().stderr_text();
  EXPECT_NE(log.find("[HEADLESS] standard output cannot be written (Broken pipe)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"([HEADLESS] reply not delivered: {"id":"update","ok":null})"),
            std::string::npos)
      << log;
}

// A controller that stops reading the host's output without closing it (a stuck script, a
// paused terminal) holds up nothing: the update it started writes the board to its end while
// the output waits, and once the controller reads again every line arrives, in order.
TEST_F(UpdateUnderWay, AControllerThatStopsReadingDoesNotHoldUpTheWrite) {
  HeadlessHost host({"--simulate"});
  start_writing(host);
  const std::vector<std::string> unread = send_unread_requests(host);
  host.process().close_stdin();
  // The host ends only once the update is over; then it waits for its output to be read.
  ASSERT_TRUE(wait_for_log(host, "[HEADLESS] waiting for standard output to be read"))
      << "the update did not end while the output was not read\n"
      << host.process().stderr_text();

  std::vector<Json> lines = read_to_end(host);
  EXPECT_EQ(host.process().wait(10s), 0);
  std::vector<std::string> replies;
  double percent = -1;
  std::optional<Json> result;
  for (const Json& line : lines) {
    if (line.contains("id")) {
      replies.push_back(line["id"].get<std::string>());
      if (line["id"] == "update") {
        EXPECT_EQ(line.value("ok", Json("error")), Json(nullptr)) << line.dump();
        ASSERT_TRUE(result) << "fw-update-result comes before the reply";
        EXPECT_EQ((*result)["ok"], true) << result->dump();
      } else {
        EXPECT_EQ(line["err"], "Command Nope not found");
      }
    } else if (line["event"] == "fw-progress" && line["payload"].contains("percent")) {
      const double next = line["payload"]["percent"].get<double>();
      EXPECT_GE(next, percent) << "percentages out of order";
      percent = next;
    } else if (line["event"] == "fw-update-result") {
      result = line["payload"];
    }
  }
  std::vector<std::string> expected = unread;
  expected.push_back("update");
  EXPECT_EQ(replies, expected) << "every reply once, in the order the requests came";
  EXPECT_EQ(percent, 100);
  const std::string log = host.process().stderr_text();
  EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
}

// Whoever insists on quitting is not held up by a controller that stopped reading either.
TEST_F(UpdateUnderWay, ASecondInterruptQuitsAlsoWhileTheOutputIsNotRead) {
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine does not deliver Ctrl+Break to the child's process group";
  }
  HeadlessHost host({"--simulate"});
  start_writing(host);
  (void)send_unread_requests(host);
  host.process().send_signal(SIGINT);
  ASSERT_TRUE(wait_for_log(host, "[SHUTDOWN] waiting for the running firmware update"))
      << host.process().stderr_text();
  host.process().send_signal(SIGINT);
  EXPECT_EQ(host.process().wait(10s), 0) << host.process().stderr_text();
  EXPECT_NE(host.process().stderr_text().find("[SHUTDOWN] quitting now"), std::string::npos);
}

}  // namespace
}  // namespace veltra
