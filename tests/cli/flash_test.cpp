// `jlflash flash` in-process against simulated boards: the JSON lines it prints, which boards it
// touches (their flash contents and the USB commands they received), and its exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli_test_util.hpp"
#include "firmware/decrypt.hpp"
#include "firmware_test_util.hpp"
#include "support/http/http_test_server.hpp"
#include "support/http/refusing_port.hpp"
#include "support/temp_path.hpp"

namespace veltra {
namespace {

using testing::Bytes;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::simulated_board;
using testing::SimulatedBoards;

Bytes make_image(std::size_t size, std::uint8_t salt = 0) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + salt);
  return image;
}

// A board's result line with the update's outcome, as a simulated board ends it: back with the
// firmware it was given (the simulator names it by the image's digest), the "seconds" of the
// run aside (see any_seconds).
Json ok_result(const std::string& device, const Bytes& image) {
  return {{"result", "ok"},
          {"device", device},
          {"ok", true},
          {"error", nullptr},
          {"serial_number", "SIM0001"},
          {"product", "Veltra Lite"},
          {"board", "running"},
          {"version_before", "1.4.2"},
          {"version_after", "image-" + testing::sha256_hex(image).substr(0, 16)},
          {"flash_capacity", 8388608},
          {"image_size", image.size()},
          {"seconds", "any"},
          {"exit_code", 0}};
}

// The result line of a board the run ended for before it was touched.
Json untouched_result(const std::string& device, const std::string& error, int code,
                      Json image_size = nullptr) {
  return {{"result", "failed"},
          {"device", device},
          {"ok", false},
          {"error", error},
          {"serial_number", nullptr},
          {"product", nullptr},
          {"board", "untouched"},
          {"version_before", nullptr},
          {"version_after", nullptr},
          {"flash_capacity", 8388608},
          {"image_size", image_size},
          {"seconds", "any"},
          {"exit_code", code}};
}

// The lines with every result's duration, a number of seconds, as "any".
std::vector<Json> any_seconds(std::vector<Json> lines) {
  for (Json& line : lines) {
    if (line.contains("seconds") && line["seconds"].is_number() && line["seconds"] >= 0) {
      line["seconds"] = "any";
    }
  }
  return lines;
}

// The lines one board's flash prints with --json: every step of the procedure (the loader is
// uploaded: the simulated boards ask for it), then its result.
std::vector<Json> expected_board_lines(const std::string& device, const Bytes& image,
                                       std::size_t write_size = 4096) {
  std::vector<Json> payloads;
  for (const char* stage :
       {"Entering UBOOT…", "Preparing loader…", "Starting loader…", "Erasing…", "Writing…"}) {
    payloads.push_back({{"stage", stage}});
  }
  for (std::size_t end = write_size;; end += write_size) {
    end = std::min(end, image.size());
    payloads.push_back({{"percent", end * 100 / image.size()}});
    if (end == image.size()) break;
  }
  payloads.push_back({{"stage", "Resetting…"}});
  payloads.push_back({{"done", true}});
  std::vector<Json> lines;
  for (Json& payload : payloads) {
    lines.push_back({{"event", "fw-progress"}, {"device", device}, {"payload", payload}});
  }
  lines.push_back(ok_result(device, image));
  return lines;
}

std::vector<Json> lines_of(const std::vector<Json>& lines, const std::string& device) {
  std::vector<Json> kept;
  for (const Json& line : lines) {
    if (line.value("device", Json()) == Json(device)) kept.push_back(line);
  }
  return kept;
}

class FlashCommand : public ::testing::Test {
 protected:
  const Bytes plain_ = make_image(10'000);
  const Bytes sealed_ = testing::seal(testing::kTestKey, testing::kTestNonce, plain_);
  const std::string image_path_ = testing::unique_temp_path("jlflash-image", ".bin").string();
  std::vector<HttpRequest> seen_;
  std::mutex seen_mutex_;
  HttpTestServer server_{[this](const HttpRequest& request) {
    {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back(request);
    }
    if (request.target == "/plain.bin") {
      return HttpResponse::status(200, "OK", testing::to_string(plain_));
    }
    if (request.target == "/sealed.bin") {
      return HttpResponse::status(200, "OK", testing::to_string(sealed_));
    }
    return HttpResponse::status(404, "Not Found");
  }};

  void SetUp() override {
    std::ofstream(image_path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain_.data()),
               static_cast<std::streamsize>(plain_.size()));
  }
  void TearDown() override { std::filesystem::remove(image_path_); }

  std::string plain_digest() const { return testing::sha256_hex(plain_); }
  std::string factory_digest(SimulatedBoards& boards, const std::string& id) {
    return boards.flash_sha256(id, plain_.size());
  }
};

TEST_F(FlashCommand, FileIsWrittenWithTheExactProgressLines) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  auto run = boards.run({"flash", "--file", image_path_, "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(any_seconds(run.json_lines()), expected_board_lines("1-1", plain_));
  EXPECT_EQ(boards.flash_sha256("b1", plain_.size()), plain_digest());
}

TEST_F(FlashCommand, DownloadIsReportedThenTheEncryptedImageIsWritten) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  boards.set_token_variable("secret-from-environment");
  auto run = boards.run({"flash", "--url", server_.url("/sealed.bin"), "--nonce",
                         std::string(testing::kTestNonce), "--sha256", plain_digest(), "--json"},
                        testing::kTestKey);
  EXPECT_EQ(run.code, 0) << run.err;
  std::vector<Json> lines = any_seconds(run.json_lines());
  // Download reports come first and end with the whole body; then the board's lines exactly.
  std::vector<Json> downloads;
  while (!lines.empty() && lines.front().value("event", "") == "fw-download-progress") {
    downloads.push_back(lines.front()["payload"]);
    lines.erase(lines.begin());
  }
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back(), (Json{{"received", sealed_.size()}, {"total", sealed_.size()}}));
  EXPECT_EQ(lines, expected_board_lines("1-1", plain_));
  EXPECT_EQ(boards.flash_sha256("b1", plain_.size()), plain_digest());
  std::lock_guard lock(seen_mutex_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].header("authorization"), "Bearer secret-from-environment");
}

#ifndef _WIN32  // POSIX permission bits: Windows has no "others may read"
TEST_F(FlashCommand, TokenFileWinsOverTheEnvironmentAndIsWarnedAboutWhenOthersMayReadIt) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  boards.set_token_variable("from-environment");
  const std::string token_path = image_path_ + ".token";
  const std::string warning =
      "jlflash: warning: other users may read the token file " + token_path + " (chmod 600 it)\n";
  using P = std::filesystem::perms;
  for (const P mode : {P::owner_read | P::owner_write, P::owner_read | P::others_read}) {
    std::ofstream(token_path) << "from-file\n";
    std::filesystem::permissions(token_path, mode);
    auto run =
        boards.run({"flash", "--url", server_.url("/plain.bin"), "--token-file", token_path});
    std::filesystem::remove(token_path);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find(warning) != std::string::npos, (mode & P::others_read) != P::none)
        << run.err;
  }
  std::lock_guard lock(seen_mutex_);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].header("authorization"), "Bearer from-file");
  EXPECT_EQ(seen_[1].header("authorization"), "Bearer from-file");
}
#endif

TEST_F(FlashCommand, ATokenIsNeverSentOverPlainHttpToAnotherComputer) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  boards.set_token_variable("secret");
  const std::string before = factory_digest(boards, "b1");
  const std::string url = "http://firmware.invalid/fw.bin";
  auto run = boards.run({"flash", "--url", url, "--json"});
  const std::string error =
      "fetch firmware: a token or password is sent over http only to a loopback address (use "
      "https) for url (" +
      url + ")";
  EXPECT_EQ(run.code, 4) << run.err;
  ASSERT_FALSE(run.json_lines().empty()) << run.out;
  EXPECT_EQ(any_seconds(run.json_lines()).back(), untouched_result("1-1", error, 4));
  EXPECT_EQ(boards.usb_commands("b1"), 0u);
  EXPECT_EQ(factory_digest(boards, "b1"), before);
}

// A refused image never reaches the board: no USB command, the old firmware still in flash.
struct RefusedCase {
  const char* name;
  std::vector<std::string> source;  // {"--url", path} (path completed by the test) or --file
  std::vector<std::string> checks;
  int code;
  std::string error;  // the reason in the result line; "{url}" stands for the URL
};

class RefusedImage : public FlashCommand, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedImage, LeavesTheBoardUntouched) {
  const RefusedCase& c = GetParam();
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  const std::string before = factory_digest(boards, "b1");
  std::vector<std::string> args{"flash", "--json"};
  std::string url;
  if (c.source[0] == "--url") {
    url = server_.url(c.source[1]);
    args.insert(args.end(), {"--url", url});
  } else {
    args.insert(args.end(), {"--file", c.source[1]});
  }
  args.insert(args.end(), c.checks.begin(), c.checks.end());
  auto run = boards.run(args, testing::kTestKey);
  EXPECT_EQ(run.code, c.code) << run.err;
  std::string error = c.error;
  if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, url);
  ASSERT_FALSE(run.json_lines().empty()) << run.out;
  EXPECT_EQ(any_seconds(run.json_lines()).back(), untouched_result("1-1", error, c.code));
  EXPECT_EQ(boards.usb_commands("b1"), 0u);
  EXPECT_EQ(factory_digest(boards, "b1"), before);
  EXPECT_NE(run.err.find(error), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedImage,
    ::testing::Values(
        RefusedCase{"NotFound",
                    {"--url", "/missing.bin"},
                    {},
                    4,
                    "fetch firmware: HTTP status client error (404 Not Found) for url ({url})"},
        RefusedCase{"WrongDigestOfAPlainImage",
                    {"--url", "/plain.bin"},
                    {"--sha256", std::string(64, '0')},
                    5,
                    std::string(contract::text::digest_mismatch)},
        RefusedCase{"WrongDigestOfAnEncryptedImage",
                    {"--url", "/sealed.bin"},
                    {"--nonce", std::string(testing::kTestNonce), "--sha256", std::string(64, 'a')},
                    5,
                    std::string(contract::text::digest_mismatch)},
        RefusedCase{"WrongNonce",
                    {"--url", "/sealed.bin"},
                    {"--nonce", std::string(24, '0'), "--sha256", std::string(64, 'a')},
                    5,
                    std::string(contract::text::decryption_failed)}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines under a refused image's error: the digest it has beside the one asked for, and
// why a download could not even start.
TEST_F(FlashCommand, RefusalsExplainThemselves) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  const std::string wrong(64, '0');
  const std::string mismatch(contract::text::digest_mismatch);
  auto plain = boards.run({"flash", "--file", image_path_, "--sha256", wrong});
  EXPECT_EQ(plain.code, 5);
  EXPECT_NE(plain.err.find("jlflash: " + mismatch + "\njlflash:   expected SHA-256: " + wrong +
                           "\njlflash:   actual SHA-256:   " + plain_digest() + "\n"),
            std::string::npos)
      << plain.err;

  // Of an encrypted image, the digest is that of the plain image it decrypts to.
  auto sealed = boards.run({"flash", "--url", server_.url("/sealed.bin"), "--nonce",
                            std::string(testing::kTestNonce), "--sha256", " " + wrong + " "},
                           testing::kTestKey);
  EXPECT_EQ(sealed.code, 5);
  EXPECT_NE(sealed.err.find("jlflash:   expected SHA-256: " + wrong +
                            "\njlflash:   actual SHA-256:   " + plain_digest() + "\n"),
            std::string::npos)
      << sealed.err;

  // The error text, then libcurl's message with the system's reason under it.
  const testing::RefusingPort closed;
  auto refused = boards.run({"flash", "--url", closed.url("/x.bin")});
  EXPECT_EQ(refused.code, 4);
  const std::string reason = "jlflash: fetch firmware: error sending request for url (" +
                             closed.url("/x.bin") +
                             ")\njlflash:   reason: Failed to connect to 127.0.0.1 port " +
                             std::to_string(closed.port()) + " after ";
  const auto at = refused.err.find(reason);
  ASSERT_NE(at, std::string::npos) << refused.err;
  const std::string line = refused.err.substr(at + reason.size());
  EXPECT_TRUE(line.substr(0, line.find('\n')).ends_with(" ms: Connection refused")) << refused.err;
  EXPECT_EQ(boards.usb_commands("b1"), 0u);
}

// ---- several boards ----------------------------------------------------------------------------

class SeveralBoards : public FlashCommand {
 protected:
  SimulatedBoards boards_{
      {simulated_board("b1", "1-1"), simulated_board("b2", "1-2"), simulated_board("b3", "1-3")}};
};

TEST_F(SeveralBoards, DeviceTouchesOnlyThatBoard) {
  const std::string untouched = factory_digest(boards_, "b1");
  auto run = boards_.run({"flash", "--file", image_path_, "--device", "1-2", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(any_seconds(run.json_lines()), expected_board_lines("1-2", plain_));
  EXPECT_EQ(boards_.flash_sha256("b2", plain_.size()), plain_digest());
  for (const char* other : {"b1", "b3"}) {
    EXPECT_EQ(boards_.usb_commands(other), 0u) << other;
    EXPECT_EQ(factory_digest(boards_, other), untouched) << other;
  }
}

TEST_F(SeveralBoards, NoDeviceIsRefusedBeforeAnythingHappens) {
  auto run = boards_.run({"flash", "--url", server_.url("/plain.bin"), "--json"});
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("more than one board is attached (USB locations 1-1, 1-2, 1-3)"),
            std::string::npos)
      << run.err;
  ASSERT_EQ(run.json_lines().size(), 1u) << run.out;
  EXPECT_EQ(run.json_lines()[0]["result"], "failed");
  EXPECT_EQ(run.json_lines()[0]["exit_code"], 3);
  std::lock_guard lock(seen_mutex_);
  EXPECT_TRUE(seen_.empty()) << "the image was downloaded before the board was chosen";
  for (const char* id : {"b1", "b2", "b3"})
    EXPECT_EQ(boards_.usb_commands(id), 0u) << id;
}

TEST_F(SeveralBoards, UnknownLocationIsRefused) {
  auto run = boards_.run({"flash", "--file", image_path_, "--device", "2-7"});
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("no board at USB location 2-7"), std::string::npos) << run.err;
  for (const char* id : {"b1", "b2", "b3"})
    EXPECT_EQ(boards_.usb_commands(id), 0u) << id;
}

TEST_F(SeveralBoards, AllFlashesEveryBoardWithItsOwnLines) {
  auto run = boards_.run({"flash", "--url", server_.url("/plain.bin"), "--all", "--json"});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::vector<Json> lines = any_seconds(run.json_lines());
  for (const auto& [id, location] :
       {std::pair{"b1", "1-1"}, std::pair{"b2", "1-2"}, std::pair{"b3", "1-3"}}) {
    EXPECT_EQ(boards_.flash_sha256(id, plain_.size()), plain_digest()) << id;
    EXPECT_EQ(lines_of(lines, location), expected_board_lines(location, plain_)) << location;
  }
  std::lock_guard lock(seen_mutex_);
  EXPECT_EQ(seen_.size(), 1u) << "one download serves every board";
}

// One board whose loader does not start: the others are flashed, the summary names each.
TEST_F(FlashCommand, AllWithOneFailingBoardIsAPartialSuccess) {
  SimulatedBoards boards({simulated_board("b1", "1-1"),
                          simulated_board("b2", "1-2", {{"loader_sha256", std::string(64, '0')}})});
  auto run = boards.run({"flash", "--file", image_path_, "--all", "--json"});
  EXPECT_EQ(run.code, 7) << run.err;
  EXPECT_EQ(boards.flash_sha256("b1", plain_.size()), plain_digest());
  // Each board's result comes when that board ends, after its last event.
  const std::vector<Json> lines = any_seconds(run.json_lines());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines_of(lines, "1-1").back(), ok_result("1-1", plain_));
  const Json failed = lines_of(lines, "1-2").back();
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["device"], "1-2");
  EXPECT_EQ(failed["exit_code"], 6);
  EXPECT_EQ(failed["board"], "update-mode");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
}

// ---- where the board is after its update -------------------------------------------------------

// An image the board cannot take is refused before the reboot request, whatever it passed
// before: the board is untouched and the code is the image's, not the USB side's.
TEST(FlashRefusedForTheBoard, LeavesTheBoardUntouched) {
  const std::uint64_t capacity = 8 * 1024 * 1024;
  for (const auto& [size, error] : std::vector<std::pair<std::uint64_t, std::string>>{
           {capacity + 1,
            "firmware image too large for the board: 8388609 bytes, its flash "
            "holds 8388608 bytes"},
           {0, "empty firmware image"}}) {
    SimulatedBoards boards({simulated_board("b1", "1-1")});
    const std::string path = testing::unique_temp_path("jlflash-size", ".bin").string();
    std::ofstream(path, std::ios::binary) << std::string(size, '\x5a');
    auto run = boards.run({"flash", "--file", path, "--json"});
    std::filesystem::remove(path);
    EXPECT_EQ(run.code, 5) << run.err;
    const Json expected = untouched_result("1-1", error, 5, size);
    ASSERT_FALSE(run.json_lines().empty()) << run.out;
    EXPECT_EQ(any_seconds(run.json_lines()).back(), expected);
    EXPECT_EQ(run.err,
              "jlflash: 1-1: failed: " + error + "\njlflash:   the board was not touched\n");
    EXPECT_EQ(boards.usb_commands("b1"), 0u);
    EXPECT_EQ(boards.face("b1")->state(), sim::SimBoardState::Runtime);
  }
}

// A failure past the reboot request: the specified text first, then where the board is and the
// exact command lines that bring it back.
TEST_F(FlashCommand, FailureAfterTheRebootSaysWhereTheBoardIs) {
  SimulatedBoards boards(
      {simulated_board("bad", "1-2", {{"loader_sha256", std::string(64, '0')}})});
  auto run = boards.run({"flash", "--file", image_path_, "--sha256", plain_digest()});
  EXPECT_EQ(run.code, 6);
  const std::string reset = "jlflash reset --device 1-2";
  const std::string again =
      "jlflash flash --device 1-2 --file " + image_path_ + " --sha256 " + plain_digest();
  const std::string error = run.err.substr(0, run.err.find('\n'));
  EXPECT_TRUE(error.starts_with("jlflash: 1-2: failed: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with(error +
                                "\njlflash:   the board is in update mode at USB 1-2; bring "
                                "it back with: " +
                                reset + "\njlflash:   or flash it again with: " + again + "\n"))
      << run.err;
  EXPECT_NE(run.out.find("1-2:   the board is in update mode at USB 1-2; bring it back with: " +
                         reset + "\n1-2:   or flash it again with: " + again + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(boards.face("bad")->state(), sim::SimBoardState::Uboot);

  // The command line does what it says.
  auto back = boards.run({"reset", "--device", "1-2"});
  EXPECT_EQ(back.code, 0) << back.err;

  auto json =
      SimulatedBoards({simulated_board("bad", "1-2", {{"loader_sha256", std::string(64, '0')}})})
          .run({"flash", "--file", image_path_, "--json"});
  const Json result = json.json_lines().back();
  EXPECT_EQ(result["result"], "failed");
  EXPECT_EQ(result["board"], "update-mode");
  EXPECT_EQ(result["version_before"], "1.4.2");
  EXPECT_EQ(result["exit_code"], 6);
}

// A board that takes its image but does not come back (its reset fails, so it stays in update
// mode) is an exit code of its own, after the wait for it.
TEST_F(FlashCommand, BoardThatDoesNotComeBack) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  boards.face("b1")->inject({CMD_RESET, sim::SimCommandFault::Kind::Stall, 0});
  auto run = boards.run({"flash", "--file", image_path_, "--json"});
  EXPECT_EQ(run.code, 8) << run.err;
  const Json result = run.json_lines().back();
  EXPECT_EQ(result["result"], "not-back");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["board"], "update-mode");
  EXPECT_EQ(result["version_after"], nullptr);
  EXPECT_GE(result["seconds"].get<double>(), 20.0);
  EXPECT_NE(run.err.find("jlflash:   the board is in update mode at USB 1-1; bring it back with: "
                         "jlflash reset --device 1-1\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(boards.flash_sha256("b1", plain_.size()), plain_digest());
}

// Only the flasher's work, from the reboot request to the reset, waits for an interrupt: while
// the board is only asked its version, before the update or after it, an interrupt ends the
// program at once (the in-process run goes on, as the program would not).
TEST_F(FlashCommand, AnInterruptWaitsOnlyForTheWriting) {
  for (const int question : {1, 2}) {  // the version before the update, the version after it
    SCOPED_TRACE(question == 1 ? "asked before" : "asked after");
    SimulatedBoards boards({simulated_board("b1", "1-1")});
    std::vector<int> ended;
    std::optional<std::vector<int>> ended_at_request;
    cli::Interrupts interrupts([](std::string_view) {}, [&](int code) { ended.push_back(code); });
    int opened = 0;
    boards.on_hid_open([&] {
      if (++opened != question) return;
      interrupts.request();
      ended_at_request = ended;
    });
    boards.set_interrupts(&interrupts);
    auto run = boards.run({"flash", "--file", image_path_, "--json"});
    EXPECT_EQ(ended_at_request, std::vector<int>{130});
    const Json result = run.json_lines().back();
    if (question == 1) {
      EXPECT_EQ(run.code, 130) << run.err;
      EXPECT_EQ(result["error"], "interrupted before the board was touched");
      EXPECT_EQ(result["board"], "untouched");
      EXPECT_EQ(result["version_before"], "1.4.2");
      EXPECT_EQ(result["exit_code"], 130);
      EXPECT_EQ(boards.usb_commands("b1"), 0u);
      EXPECT_EQ(boards.face("b1")->state(), sim::SimBoardState::Runtime);
    } else {
      EXPECT_EQ(result["result"], "ok") << result.dump();
      EXPECT_EQ(boards.flash_sha256("b1", plain_.size()), plain_digest());
    }
  }
}

TEST_F(FlashCommand, PlainOutputNamesStagesAndTheSummary) {
  SimulatedBoards boards({simulated_board("b1", "1-1"), simulated_board("b2", "1-2")});
  auto run = boards.run({"flash", "--file", image_path_, "--all"});
  EXPECT_EQ(run.code, 0) << run.err;
  for (const char* expected : {"image read: 9.8 KiB, not checked (no --sha256)\n",
                               "1-1: Writing…\n", "1-2: Writing…\n", "flashed 2 of 2 boards\n"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " in\n" << run.out;
  }
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no bar drawn when not on a terminal";
  EXPECT_EQ(run.out.find("checked:"), std::string::npos) << "no digest, nothing checked";
  // Each result says the board is back, with its new firmware, and names it.
  const std::string back = "flashed, back running firmware image-" + plain_digest().substr(0, 16) +
                           " (was 1.4.2); serial number SIM0001\n";
  for (const char* location : {"1-1", "1-2"}) {
    EXPECT_NE(run.out.find(location + std::string(": ") + back), std::string::npos) << run.out;
  }

  SimulatedBoards fresh({simulated_board("b1", "1-1")});
  auto checked = fresh.run({"flash", "--file", image_path_, "--sha256", plain_digest()});
  EXPECT_EQ(checked.code, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with("image checked: 9.8 KiB, SHA-256 matches\n")) << checked.out;
}

// --quiet: the results and nothing else, in either form.
TEST_F(FlashCommand, QuietPrintsOnlyResults) {
  SimulatedBoards boards({simulated_board("b1", "1-1")});
  auto plain = boards.run({"flash", "--file", image_path_, "--quiet"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "1-1: flashed, back running firmware image-" + plain_digest().substr(0, 16) +
                           " (was 1.4.2); serial number SIM0001\n");
  EXPECT_EQ(plain.err, "");
  SimulatedBoards fresh({simulated_board("b1", "1-1")});
  auto json = fresh.run({"flash", "--file", image_path_, "--quiet", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(any_seconds(json.json_lines()), (std::vector<Json>{ok_result("1-1", plain_)}));
}

}  // namespace
}  // namespace veltra
