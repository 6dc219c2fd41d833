// Firmware updates end to end: the headless host with the simulated board, a loopback HTTP
// server for the image, and the board's flash checked afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/decrypt.hpp"
#include "firmware_test_util.hpp"
#include "support/child_process.hpp"
#include "support/http/http_test_server.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::HeadlessHost;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::kTestKey;
using testing::kTestNonce;

Bytes make_image(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return image;
}

// The "fw-progress" payloads of a run with the loader stage and `write_size` blocks.
std::vector<Json> expected_progress(std::size_t image_size, std::size_t write_size) {
  std::vector<Json> events;
  for (const char* stage :
       {"Entering UBOOT…", "Preparing loader…", "Starting loader…", "Erasing…", "Writing…"}) {
    events.push_back({{"stage", stage}});
  }
  for (std::size_t end = write_size;; end += write_size) {
    end = std::min(end, image_size);
    events.push_back({{"percent", end * 100 / image_size}});
    if (end == image_size) break;
  }
  events.push_back({{"stage", "Resetting…"}});
  events.push_back({{"done", true}});
  return events;
}

class FirmwareUpdateEndToEnd : public ::testing::Test {
 protected:
  const Bytes plain_ = make_image(10'000);
  const Bytes sealed_ = testing::seal(kTestKey, kTestNonce, plain_);
  HttpTestServer server_{[this](const HttpRequest& request) {
    if (request.target == "/plain.bin") {
      return HttpResponse::status(200, "OK", testing::to_string(plain_));
    }
    if (request.target == "/sealed.bin") {
      return HttpResponse::status(200, "OK", testing::to_string(sealed_));
    }
    return HttpResponse::status(404, "Not Found");
  }};
  int next_id_ = 1;

  Json call(HeadlessHost& host, const std::string& cmd, const Json& args) {
    return host.call(next_id_++, cmd, args, 60s);
  }

  Json update(HeadlessHost& host, const std::string& path, const std::string& nonce,
              const std::string& digest) {
    return call(host, "flash_firmware_elevated",
                {{"url", server_.url(path)}, {"nonce", nonce}, {"sha256", digest}});
  }

  static std::vector<Json> progress(HeadlessHost& host) {
    std::vector<Json> payloads;
    for (const Json& event : host.events()) {
      if (event["event"] == "fw-progress") payloads.push_back(event["payload"]);
    }
    return payloads;
  }

  Json flash_digest(HeadlessHost& host, std::size_t length) {
    return call(host, "sim_usb_flash_sha256", {{"offset", 0}, {"length", length}});
  }

  std::size_t write_size(HeadlessHost& host) {
    const Json state = call(host, "sim_usb_state", Json::object());
    return state["ok"]["config"]["write_size"].get<std::size_t>();
  }

  // Flashes the image at `path` and checks the reply, the events and the flash contents.
  void expect_flashed(HeadlessHost& host, const std::string& path, const std::string& nonce,
                      const std::string& digest) {
    const std::size_t block = write_size(host);
    const Json reply = update(host, path, nonce, digest);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"], Json(nullptr));
    EXPECT_EQ(progress(host), expected_progress(plain_.size(), block));
    EXPECT_EQ(flash_digest(host, plain_.size())["ok"], testing::sha256_hex(plain_));
  }

  // Checks that a failed update reported `error` and left the board alone.
  void expect_refused(HeadlessHost& host, const Json& reply, const std::string& error) {
    EXPECT_EQ(reply.value("err", ""), error) << reply.dump();
    EXPECT_TRUE(progress(host).empty());
    EXPECT_EQ(call(host, "sim_usb_log", Json::object())["ok"], Json::array());
  }
};

TEST_F(FirmwareUpdateEndToEnd, UnencryptedImageIsFlashed) {
  HeadlessHost host({"--simulate"});
  expect_flashed(host, "/plain.bin", "", "");
}

TEST_F(FirmwareUpdateEndToEnd, EncryptedImageIsDecryptedAndFlashedByABuildWithAKey) {
  HeadlessHost host({"--simulate"}, {}, VELTRA_TEST_KEY_APP_BINARY);
  expect_flashed(host, "/sealed.bin", std::string(kTestNonce), testing::sha256_hex(plain_));
}

TEST_F(FirmwareUpdateEndToEnd, WrongDigestLeavesTheBoardUntouched) {
  HeadlessHost host({"--simulate"}, {}, VELTRA_TEST_KEY_APP_BINARY);
  const Json reply = update(host, "/sealed.bin", std::string(kTestNonce), std::string(64, '0'));
  expect_refused(host, reply, std::string(kDigestMismatchText));
}

TEST_F(FirmwareUpdateEndToEnd, FailedDownloadSendsNoEvent) {
  HeadlessHost host({"--simulate"});
  const Json reply = update(host, "/missing.bin", "", "");
  expect_refused(host, reply,
                 "fetch firmware: HTTP status client error (404 Not Found) for url (" +
                     server_.url("/missing.bin") + ")");
}

TEST_F(FirmwareUpdateEndToEnd, BuildWithoutKeyRefusesEncryptedImages) {
  // This program is linked with the key of the build, like the app.
  if (build_firmware_key()) GTEST_SKIP() << "this build carries a firmware key";
  HeadlessHost host({"--simulate"});
  const Json reply =
      update(host, "/sealed.bin", std::string(kTestNonce), testing::sha256_hex(plain_));
  expect_refused(host, reply, std::string(kNoFirmwareKeyText));
}

TEST_F(FirmwareUpdateEndToEnd, TwoUpdatesAtOnceEachProgramTheirBoard) {
  HeadlessHost host({"--simulate"}, {"VELTRA_SIM_SCENARIO=" VELTRA_SOURCE_DIR
                                     "/src/sim/scenarios/two_boards.json"});
  Json args = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  args["device"] = "1-1";  // the boards sit in the sockets they were attached to
  host.send({{"id", "first"}, {"cmd", "flash_firmware_elevated"}, {"args", args}});
  args["device"] = "1-2";
  host.send({{"id", "second"}, {"cmd", "flash_firmware_elevated"}, {"args", args}});
  std::vector<Json> replies;
  while (replies.size() < 2) {
    Json line = host.next(60s);
    ASSERT_FALSE(line.is_discarded()) << "a reply is missing";
    if (line.contains("event")) {
      host.events().push_back(line);
    } else if (line.contains("id")) {
      replies.push_back(line);
    }
  }
  for (const Json& reply : replies)
    EXPECT_EQ(reply.value("ok", Json("error")), Json(nullptr)) << reply.dump();
  EXPECT_EQ(std::count(host.events().begin(), host.events().end(),
                       Json{{"event", "fw-progress"}, {"payload", {{"done", true}}}}),
            2);
  for (const char* board : {"lite", "pro"}) {
    const Json digest = call(host, "sim_usb_flash_sha256",
                             {{"board", board}, {"offset", 0}, {"length", plain_.size()}});
    EXPECT_EQ(digest["ok"], testing::sha256_hex(plain_)) << board;
  }
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace veltra
