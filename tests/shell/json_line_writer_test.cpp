// The headless host's output queue, writing to a stream whose reader the test holds back.
#include "shell/headless/json_line_writer.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace veltra {
namespace {

using namespace std::chrono_literals;
using Kind = JsonLineWriter::Kind;

// A stream whose writes wait until the test lets the reader read.
class HeldStream {
 public:
  HeldStream() {
    cookie_io_functions_t functions{nullptr, &HeldStream::write, nullptr, nullptr};
    file_ = fopencookie(this, "w", functions);
  }
  ~HeldStream() {
    release();
    std::fclose(file_);
  }
  std::FILE* file() { return file_; }

  // Returns once a write waits for the reader.
  void wait_for_writer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns once `text` has been written.
  void wait_for(const std::string& text) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return bytes_.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = bytes_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(bytes_.substr(start, end - start));
    }
    return lines;
  }

 private:
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto& stream = *static_cast<HeldStream*>(cookie);
    std::unique_lock lock(stream.mutex_);
    ++stream.waiting_;
    stream.changed_.notify_all();
    stream.changed_.wait(lock, [&] { return stream.released_; });
    --stream.waiting_;
    stream.bytes_.append(data, size);
    stream.changed_.notify_all();
    return static_cast<ssize_t>(size);
  }

  std::FILE* file_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
  std::string bytes_;
};

// A line of exactly 100 bytes with its newline, named `name` (an event, or a reply's id).
Json line_of_100(const std::string& name, Kind kind) {
  Json line;
  if (kind == Kind::Reply) {
    line["id"] = name;
    line["ok"] = "";
  } else {
    line["event"] = name;
    line["payload"] = "";
  }
  line[kind == Kind::Reply ? "ok" : "payload"] = std::string(99 - line.dump().size(), '.');
  return line;
}

std::string name_of(const std::string& text) {
  Json line = Json::parse(text);
  return line.contains("id") ? line["id"].get<std::string>() : line["event"].get<std::string>();
}

// While the reader does not read, nobody waits: lines queue up to the bounds. Past the first,
// frequent events are dropped; past the second, every event; replies never. The order of what
// is kept is the order it came in, and the log says what happened.
TEST(JsonLineWriter, ABackedUpReaderShedsFrequentEventsFirstAndNeverAReply) {
  HeldStream stream;
  testing::internal::CaptureStderr();
  JsonLineWriter writer(stream.file(), {.frequent = 400, .events = 800});
  writer.write(line_of_100("first", Kind::Reply), Kind::Reply);
  stream.wait_for_writer();  // "first" is being written: the queue is empty

  struct Case {
    const char* name;
    Kind kind;
    bool kept;  // bytes waiting before it, in brackets
  };
  const Case cases[] = {
      {"e1", Kind::Event, true},      // [0]
      {"f1", Kind::Frequent, true},   // [100]
      {"f2", Kind::Frequent, true},   // [200]
      {"f3", Kind::Frequent, true},   // [300]: exactly at the first bound with it
      {"f4", Kind::Frequent, false},  // [400]
      {"e2", Kind::Event, true},      // [400]
      {"r1", Kind::Reply, true},      // [500]
      {"f5", Kind::Frequent, false},  // [600]
      {"e3", Kind::Event, true},      // [600]
      {"e4", Kind::Event, true},      // [700]: exactly at the second bound with it
      {"e5", Kind::Event, false},     // [800]
      {"r2", Kind::Reply, true},      // [800]
      {"e6", Kind::Event, false},     // [900]
      {"f6", Kind::Frequent, false},  // [900]
  };
  std::vector<std::string> expected{"first"};
  for (const auto& c : cases) {
    writer.write(line_of_100(c.name, c.kind), c.kind);
    if (c.kept) expected.push_back(c.name);
  }
  stream.release();
  stream.wait_for(R"({"id":"r2")");
  // Caught up, the bounds hold again from the start.
  writer.write(line_of_100("f7", Kind::Frequent), Kind::Frequent);
  expected.push_back("f7");
  EXPECT_TRUE(writer.finish(60s));

  std::vector<std::string> written;
  for (const auto& text : stream.lines()) {
    EXPECT_EQ(text.size(), 99u) << text;
    written.push_back(name_of(text));
  }
  EXPECT_EQ(written, expected);
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* note :
       {"[HEADLESS] standard output is not being read: over 400 bytes waiting; telemetry-update "
        "and fw-progress percent events are dropped until it is read\n",
        "[HEADLESS] standard output is not being read: over 800 bytes waiting; every event is "
        "dropped until it is read (replies are kept)\n",
        "[HEADLESS] standard output is read again; 5 events were dropped\n"}) {
    EXPECT_NE(log.find(note), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("reply not delivered"), std::string::npos) << log;
}

// At the end of the run, a reader that takes nothing is given up on after the stall: the
// replies it did not get go to the log, and so do those answered afterwards.
TEST(JsonLineWriter, FinishGivesUpOnAReaderThatTakesNothingAndLogsTheReplies) {
  HeldStream stream;
  testing::internal::CaptureStderr();
  JsonLineWriter writer(stream.file());
  writer.write(Json{{"id", 1}, {"ok", nullptr}}, Kind::Reply);
  stream.wait_for_writer();
  writer.write(Json{{"event", "device-status"}, {"payload", false}}, Kind::Event);
  writer.write(Json{{"id", 2}, {"err", "no"}}, Kind::Reply);
  EXPECT_FALSE(writer.finish(0ms));
  writer.write(Json{{"id", 3}, {"ok", true}}, Kind::Reply);
  writer.write(Json{{"event", "device-status"}, {"payload", true}}, Kind::Event);
  // The line that was being written still goes out; nothing after it does. (The
  // log is read only then: reading it flushes every stream, the held one too.)
  stream.release();
  EXPECT_TRUE(writer.finish(60s));
  EXPECT_EQ(stream.lines(), std::vector<std::string>{R"({"id":1,"ok":null})"});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[HEADLESS] standard output was not read for 0 s; lines not delivered: 3\n"
            "[HEADLESS] reply not delivered: {\"id\":1,\"ok\":null}\n"
            "[HEADLESS] reply not delivered: {\"id\":2,\"err\":\"no\"}\n"
            "[HEADLESS] reply not delivered: {\"id\":3,\"ok\":true}\n");
}

}  // namespace
}  // namespace veltra
