// The opener's rules: which URLs and paths it hands to the desktop, and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/facilities/opener.hpp"
#include "support/temp_path.hpp"

namespace veltra {
namespace {

// Notes each request and reports success, so a test sees what would have reached the desktop while
// nothing is really opened.
class FakeOpener final : public SystemOpener {
 public:
  Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    return {};
  }
  Status reveal(const std::filesystem::path& item) override {
    revealed.push_back(item);
    return {};
  }
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
};

struct OpenerFixture : ::testing::Test {
  OpenerFixture() {
    auto fake = std::make_unique<FakeOpener>();
    system = fake.get();
    opener = std::make_unique<OpenerFacility>(std::move(fake));
  }
  // The reply has to arrive before the facility's call returns: the callback writes to a local
  // variable, which is read straight afterwards. If none came, the result is the error `no reply`.
  CommandResult call(std::string_view operation, Json args) {
    std::optional<CommandResult> answer;
    opener->call(operation, std::move(args), [&](CommandResult r) { answer = std::move(r); });
    return answer.value_or(fail("no reply"));
  }
  FakeOpener* system = nullptr;
  std::unique_ptr<OpenerFacility> opener;
};

TEST(OpenerRules, OnlyWebMailAndPhoneLinksAreOpenable) {
  struct Case {
    std::string url;
    bool allowed;
    std::string reason;  // part of the refusal
  };
  const Case cases[] = {
      {"https://example.org/path?q=1", true, ""},
      {"http://localhost:8080/", true, ""},
      {"HTTPS://EXAMPLE.ORG/", true, ""},
      {"mailto:someone@example.org", true, ""},
      {"tel:+4930123456", true, ""},
      {"file:///etc/passwd", false, "scheme `file`"},
      {"FILE:///etc/passwd", false, "scheme `file`"},
      {"/usr/bin/xterm", false, "not a URL"},
      {"relative/path.txt", false, "not a URL"},
      {"C:\\Windows\\system32\\calc.exe", false, "scheme `c`"},
      {"javascript:alert(1)", false, "scheme `javascript`"},
      {"smb://server/share", false, "scheme `smb`"},
      {"https:///no-host", false, "no host"},
      {"https:example.org", false, "no host"},
      {"https://user@/path", false, "no host"},
      {"https://:8080/", false, "no host"},
      {"http://exa mple.org/", false, "not a URL"},
      {"https://user:pw@example.org:8443/a?b#c", true, ""},
      {"", false, "not a URL"},
  };
  for (const auto& c : cases) {
    auto verdict = check_openable_url(c.url);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.url;
    // An address that was wrongly allowed has already failed the check above and has no error text
    // to read.
    if (!c.allowed && !verdict) {
      EXPECT_NE(verdict.error().find(c.reason), std::string::npos) << verdict.error();
    }
  }
}

TEST_F(OpenerFixture, OpensAllowedUrlsAndRefusesTheRestWithoutTouchingTheDesktop) {
  EXPECT_EQ(call("open_url", {{"url", "https://example.org/"}}), Json(nullptr));
  auto refused = call("open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "not allowed to open `file:///etc/passwd`: scheme `file` is not one of http, https, "
            "mailto, tel");
  // A missing key and a value of the wrong type are both refused before the system opener is
  // asked.
  EXPECT_EQ(call("open_url", Json::object()).error(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_FALSE(call("open_url", {{"url", 7}}));
  // Four calls were made and one address arrived, so the refusals happened ahead of the desktop.
  EXPECT_EQ(system->opened, std::vector<std::string>{"https://example.org/"});
}

TEST_F(OpenerFixture, RevealsOnlyExistingAbsolutePaths) {
  auto dir = testing::unique_temp_path("veltra-opener-test");
  std::filesystem::create_directories(dir);
  auto file = dir / "report.txt";
  std::ofstream(file) << "x";

  EXPECT_EQ(call("reveal_item_in_dir", {{"path", file.string()}}), Json(nullptr));
  // Three refusals follow: a path that does not exist, a relative path, and no path at all. The
  // list checked below must therefore hold the first file alone.
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", (dir / "missing.txt").string()}}));
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", "report.txt"}}));
  EXPECT_FALSE(call("reveal_item_in_dir", Json::object()));
  EXPECT_EQ(system->revealed, std::vector<std::filesystem::path>{file});
  std::filesystem::remove_all(dir);
}

TEST_F(OpenerFixture, UnknownOperationIsRefused) {
  // An operation the facility does not know is answered with an error naming it, even when its
  // arguments look well formed.
  EXPECT_EQ(call("open_path", {{"path", "/bin/sh"}}).error(), "opener has no operation open_path");
}

}  // namespace
}  // namespace veltra
