// The headless host's envelope, driven through a real child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>

#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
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
  EXPECT_TRUE(host.next(2s).is_discarded()) << "no output for blank lines";
  EXPECT_EQ(host.process().wait(10s), 0);
}

TEST(Headless, TerminationSignalsEndTheHostCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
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

}  // namespace
}  // namespace veltra
