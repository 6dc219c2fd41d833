// The updater against a real HTTPS server on loopback: manifests, transport rules, downloads.
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "updater/fixtures.hpp"

namespace veltra::updater {
namespace {

using namespace testing;
using veltra::testing::HttpResponse;

// One server, certificate and key pair serve the whole suite, and routes stay in place from test
// to test. A test that checks for updates therefore first sets what kManifestPath answers. The
// scratch and downloads folders are new for each test, so a listing of downloads_ shows only what
// that test left there.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = std::make_unique<UpdateSite>(); }
  // Stops the server while the suite is being torn down, not during static destruction at program
  // exit.
  static void TearDownTestSuite() { site_.reset(); }

  void SetUp() override { std::filesystem::create_directory(downloads_); }

  UpdateSite& site() { return *site_; }

  // For settings that Updater::create accepts: the result is moved out right after the
  // expectation. Tests of refused settings call Updater::create themselves. The expectation is the
  // non-fatal kind because an ASSERT cannot be used in a function that returns a value.
  Updater updater(UpdaterSettings settings) {
    auto made = Updater::create(std::move(settings));
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
  Updater updater() { return updater(site().settings(downloads_)); }

  // The check's answer as the page would see it: the offer, null, or the error text.
  Json check_answer() {
    // Two layers to unwrap: the outer result is false when the check failed, the inner one is
    // empty when the check worked but offers nothing. They come out as a JSON string and as null,
    // so one comparison tells the three outcomes apart.
    auto found = updater().check();
    if (!found) return found.error();
    return *found ? (*found)->describe() : Json(nullptr);
  }

  Json platforms_with_installer() {
    Json platforms;
    // The key has to be the platform these settings look up, or check() ends with "no entry for
    // platform linux-x86_64".
    platforms["linux-x86_64"] = site().publish_installer("app.tar.gz", "installer bytes");
    return platforms;
  }

  static std::unique_ptr<UpdateSite> site_;
  TempFolder scratch_;
  // Declared after scratch_ because its initialiser uses it; members are initialised in order of
  // declaration.
  std::filesystem::path downloads_ = scratch_ / "downloads";
};

std::unique_ptr<UpdateSite> UpdaterTest::site_;

TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
  const Json platforms = platforms_with_installer();
  struct Case {
    const char* version;
    bool offered;
  };
  // Semantic version precedence against the running 1.0.0: 1.0.1-rc.1 is a pre-release but of a
  // higher patch, so it is newer; 1.0.0-rc.9 comes before 1.0.0; build metadata does not count, so
  // 1.0.0+build.7 ranks equal and is not offered.
  for (const auto& c :
       {Case{"1.1.0", true}, Case{"2.0.0", true}, Case{"1.0.1-rc.1", true}, Case{"1.0.0", false},
        Case{"0.9.9", false}, Case{"1.0.0-rc.9", false}, Case{"1.0.0+build.7", false}}) {
    site().serve(kManifestPath, UpdateSite::manifest(c.version, platforms).dump());
    const Json answer = check_answer();
    if (c.offered) {
      Json expected = {{"version", c.version},
                       {"current_version", "1.0.0"},
                       {"notes", "Fixes and improvements"},
                       {"pub_date", "2026-12-01T10:00:00Z"}};
      EXPECT_EQ(answer, expected) << c.version;
    } else {
      EXPECT_EQ(answer, Json(nullptr)) << c.version;
    }
  }
}

TEST_F(UpdaterTest, ComparesPreReleasesWithARunningPreRelease) {
  site().serve(kManifestPath,
               UpdateSite::manifest("1.1.0-beta.11", platforms_with_installer()).dump());
  // Numeric identifiers compare as numbers: beta.11 is newer than beta.2, although as text "11"
  // sorts before "2". An equal version is not offered, and rc ranks above beta because alphabetic
  // identifiers compare as text.
  for (const auto& [running, offered] :
       {std::pair{"1.1.0-beta.2", true}, std::pair{"1.1.0-beta.11", false},
        std::pair{"1.1.0-rc.1", false}}) {
    auto settings = site().settings(downloads_);
    settings.current_version = running;
    auto found = updater(settings).check();
    ASSERT_TRUE(found) << found.error();
    // The arrow reaches the inner optional, so this asks whether there is an offer; whether the
    // check itself worked was asserted just above.
    EXPECT_EQ(found->has_value(), offered) << running;
  }
}

TEST_F(UpdaterTest, NotesAndDateMayBeAbsent) {
  Json document = UpdateSite::manifest("1.1.0", platforms_with_installer());
  // One field is removed and the other set to null, so both ways of being absent are covered; each
  // must come out as null in the answer.
  document.erase("notes");
  document["pub_date"] = nullptr;
  site().serve(kManifestPath, document.dump());
  EXPECT_EQ(check_answer(), (Json{{"version", "1.1.0"},
                                  {"current_version", "1.0.0"},
                                  {"notes", nullptr},
                                  {"pub_date", nullptr}}));
}

TEST_F(UpdaterTest, ExplainsManifestsItCannotUse) {
  const Json entry = platforms_with_installer()["linux-x86_64"];
  // Builds a new valid manifest for each call and applies one change to it, so changes do not add
  // up and each error can only come from its own case.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json document = UpdateSite::manifest("1.1.0", {{"linux-x86_64", entry}});
    change(document);
    return document.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad JSON", "{\"version\": \"1.1.0\",", "invalid update manifest: not valid JSON"},
      {"not an object", "[1, 2]", "invalid update manifest: not a JSON object"},
      {"missing platform", with([&](Json& d) {
         // Assigning a list of pairs whose first items are strings makes a JSON object, so this
         // replaces the whole platform table and the linux-x86_64 entry is gone.
         d["platforms"] = {{"windows-x86_64", entry}};
       }),
       "invalid update manifest: no entry for platform linux-x86_64"},
      {"no platforms", with([](Json& d) { d.erase("platforms"); }),
       "invalid update manifest: `platforms` is missing or not an object"},
      {"version not semver", with([](Json& d) { d["version"] = "1.1"; }),
       "invalid update manifest: `version` is not a semantic version: \"1.1\""},
      {"version missing", with([](Json& d) { d.erase("version"); }),
       "invalid update manifest: `version` is missing"},
      {"version a number", with([](Json& d) { d["version"] = 2; }),
       "invalid update manifest: `version` is not a string"},
      {"notes a number", with([](Json& d) { d["notes"] = 2; }),
       "invalid update manifest: `notes` is not a string"},
      {"plain http installer",
       with([](Json& d) { d["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1/x"; }),
       "invalid update manifest: platform linux-x86_64: `url` is not an https URL"},
      {"signature missing",
       with([](Json& d) { d["platforms"]["linux-x86_64"].erase("signature"); }),
       "invalid update manifest: platform linux-x86_64: `signature` is missing"},
  };
  for (const auto& c : cases) {
    site().serve(kManifestPath, c.body);
    EXPECT_EQ(check_answer(), Json(c.error)) << c.name;
  }
}

TEST_F(UpdaterTest, FollowsHttpsRedirectsOnly) {
  site().serve("/moved/manifest.json",
               UpdateSite::manifest("1.1.0", platforms_with_installer()).dump());
  site().redirect(kManifestPath, 302, site().url("/moved/manifest.json"));
  EXPECT_EQ(check_answer()["version"], "1.1.0");

  // Nothing needs to listen on this port: the redirect is refused for its scheme. Only the start
  // of the message is compared, as the rest is libcurl's wording.
  site().redirect(kManifestPath, 301, "http://127.0.0.1:9/manifest.json");
  const Json refused = check_answer();
  // Fatal, because get<std::string>() below throws when the answer is an offer or null.
  ASSERT_TRUE(refused.is_string());
  EXPECT_TRUE(refused.get<std::string>().starts_with("fetch update manifest: Protocol \"http\""))
      << refused;

  // The manifest now redirects to itself, so the check can only end at the redirect limit.
  site().redirect(kManifestPath, 302, site().url(kManifestPath));
  EXPECT_EQ(check_answer(), "fetch update manifest: Maximum (5) redirects followed");
}

TEST_F(UpdaterTest, ReportsHttpFailures) {
  site().route(kManifestPath, HttpResponse::status(404, "Not Found"));
  EXPECT_EQ(check_answer(), "fetch update manifest: HTTP status 404");
  site().route(kManifestPath, HttpResponse::status(503, "Busy"));
  EXPECT_EQ(check_answer(), "fetch update manifest: HTTP status 503");
  // One byte over the limit: 1048577 spaces. Spaces are not a JSON document either, so the
  // expected error also shows that size is judged before the content is parsed.
  site().serve(kManifestPath, std::string(kManifestMaxBytes + 1, ' '));
  EXPECT_EQ(check_answer(), "fetch update manifest: the response is larger than 1048576 bytes");
}

TEST_F(UpdaterTest, TrustsOnlyVerifiedCertificatesForTheRightHost) {
  site().serve(kManifestPath, UpdateSite::manifest("1.1.0", platforms_with_installer()).dump());
  auto system_store = site().settings(downloads_);
  // Without the test's CA file, the client has no reason to accept the site's self-made
  // certificate.
  system_store.https.ca_file.reset();
  auto untrusted = updater(system_store).check();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("fetch update manifest: SSL certificate problem"))
      << untrusted.error();

  // A certificate the client trusts, but for another host name.
  TempFolder pki;
  // This certificate is handed to the client as its CA file below, so trust is not what fails:
  // only the host name differs.
  const auto other_host = veltra::testing::TlsIdentity::self_signed("DNS:elsewhere.invalid");
  write_file(pki / "cert.pem", other_host.certificate_pem);
  veltra::testing::HttpTestServer elsewhere(
      [&](const veltra::testing::HttpRequest&) {
        return HttpResponse::status(200, "OK", UpdateSite::manifest("1.1.0", {}).dump());
      },
      other_host);
  auto wrong_host = site().settings(downloads_);
  wrong_host.https.ca_file = pki / "cert.pem";
#ifdef _WIN32
  // By name: libcurl's Schannel side matches no address; its wording is its own.
  wrong_host.endpoint = elsewhere.url_by_name(kManifestPath);
  const std::string refusal =
      "fetch update manifest: schannel: CertGetNameString() failed to match connection hostname "
      "(localhost)";
#else
  wrong_host.endpoint = elsewhere.url(kManifestPath);
  const std::string refusal =
      "fetch update manifest: SSL: no alternative certificate subject name matches target host "
      "name '127.0.0.1'";
#endif
  auto mismatch = updater(wrong_host).check();
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with(refusal)) << mismatch.error();
  // The refusal happens in the TLS handshake, before any HTTP request, so the manifest path was
  // not even sent.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(UpdaterTest, RefusesSettingsThatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain http endpoint", [](UpdaterSettings& s) { s.endpoint = "http://example.invalid/m"; },
       "the update endpoint is not an https URL: http://example.invalid/m"},
      {"running version", [](UpdaterSettings& s) { s.current_version = "1.0"; },
       "the running version is not a semantic version: \"1.0\""},
      {"key", [](UpdaterSettings& s) { s.pubkey = "AAAA"; },
       "the update key is an invalid public key: expected a comment line and a key line"},
  };
  for (const auto& c : cases) {
    auto settings = site().settings(downloads_);
    c.change(settings);
    // Called directly, not through the fixture's updater(), which expects creation to succeed.
    auto made = Updater::create(settings);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.error) << c.name;
  }
}

TEST_F(UpdaterTest, WithoutAKeyUpdatesAreDisabled) {
  auto settings = site().settings(downloads_);
  settings.pubkey.clear();
  // The server is shared by the suite and its list already holds requests of earlier tests, so the
  // count is compared with this one and not with zero.
  const auto requests_before = site().requests().size();
  // An empty key is no creation error, unlike the malformed "AAAA" above: the updater is made, and
  // it is check() that refuses.
  auto found = updater(settings).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "updates are disabled: this build carries no update key");
  EXPECT_EQ(site().requests().size(), requests_before) << "nothing is fetched without a key";
}

// ---- downloads ----

struct Progress {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  // The callback holds a pointer to this object, which must stay in place and outlive the download
  // that reports to it.
  ProgressCallback callback() {
    return [this](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
      calls.emplace_back(downloaded, total);
    };
  }
};

// Makes an offer straight from a published entry, so download tests need no manifest. The entry
// must hold `url` and `signature`: operator[] on a const Json does not add a missing key.
AvailableUpdate offer_for(const Json& entry) {
  return AvailableUpdate{"1.1.0", "1.0.0", {}, {}, entry["url"], entry["signature"]};
}

TEST_F(UpdaterTest, DownloadsAndVerifiesBothSignatureForms) {
  const std::string content(300000, 'z');
  for (auto kind : {SignatureKind::Prehashed, SignatureKind::Legacy}) {
    const Json entry = site().publish_installer("app-1.1.0.tar.gz", content, kind);
    Progress progress;
    auto download = updater().download(offer_for(entry), progress.callback());
    ASSERT_TRUE(download) << download.error();
    EXPECT_EQ((*download)->file().filename(), "app-1.1.0.tar.gz");
    EXPECT_EQ(read_file((*download)->file()), content);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(),
              std::pair(std::uint64_t{300000}, std::optional<std::uint64_t>(300000)));
    // Taken before the reset, since the path can no longer be asked of the download once it is
    // destroyed.
    const auto folder = (*download)->file().parent_path();
    download->reset();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the download's folder goes with it";
  }
}

TEST_F(UpdaterTest, ReportsAnUnknownTotalAsNone) {
  // Under Wine, libcurl's Schannel side fails a TLS body that the server's close ends ("Failure
  // when receiving data from the peer"), close_notify sent or not: Wine's own, not a Windows
  // answer to count on.
  if (veltra::testing::running_under_wine()) GTEST_SKIP() << "Wine ends such a body in error";
  HttpResponse unsized;
  // No Content-Length and no chunked encoding: the body ends when the connection closes, so the
  // client cannot know the total beforehand.
  unsized.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  unsized.body = std::make_shared<const std::string>("streamed installer");
  Json entry = site().publish_installer("streamed.bin", "streamed installer");
  // Replaces the answer that publish_installer has just set up. The bytes are the same, so the
  // signature in `entry` still matches.
  site().route("/downloads/streamed.bin", unsized);
  Progress progress;
  auto download = updater().download(offer_for(entry), progress.callback());
  ASSERT_TRUE(download) << download.error();
  ASSERT_FALSE(progress.calls.empty());
  // "streamed installer" is 18 bytes long.
  EXPECT_EQ(progress.calls.back().first, 18u);
  EXPECT_EQ(progress.calls.back().second, std::nullopt);
}

TEST_F(UpdaterTest, DeletesDownloadsThatDoNotVerify) {
  const Json good = site().publish_installer("good.bin", "the real installer");
  const Json foreign =
      site().publish_installer("foreign.bin", "x", SignatureKind::Prehashed, &site().other_key);
  Json tampered = good;
  // The entry keeps the URL and signature of the real installer; only the bytes behind the URL
  // change. This must follow publish_installer, which would otherwise put the signed content back.
  site().serve("/downloads/good.bin", "the real installer, altered");
  Json missing = good;
  missing["url"] = site().url("/downloads/missing.bin");
  Json garbled = good;
  // Its URL leads to the altered file too, yet the expected error is about the signature's form: a
  // signature that cannot be read is reported as such, not as a mismatch.
  garbled["signature"] = "untrusted comment: nothing else";

  struct Case {
    const char* name;
    Json entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered", tampered, "update rejected: the signature does not match the file"},
      {"another key", foreign,
       "update rejected: the signature was made with key " + site().other_key.id +
           ", not with the update key " + site().key.id},
      {"404", missing, "download update: HTTP status 404"},
      {"truncated signature", garbled,
       "update rejected: invalid signature: the signature file "
       "is incomplete"},
  };
  for (const auto& c : cases) {
    // An empty callback is allowed: progress is simply not reported.
    auto download = updater().download(offer_for(c.entry), {});
    ASSERT_FALSE(download) << c.name;
    EXPECT_EQ(download.error(), c.error) << c.name;
    EXPECT_TRUE(folder_names(downloads_).empty()) << c.name << ": the download was kept";
  }
}

TEST(DownloadFileNameTest, KeepsOnlyASafeLastSegment) {
  // The query and fragment are cut off before the last segment is taken, so the slashes in
  // "?token=../../x" play no part. Percent signs are dropped and not decoded: "%2F" becomes "2F"
  // and never a path separator. A last segment of ".." or nothing gives "update".
  for (auto [url, name] :
       {std::pair{"https://h/d/Veltra_1.1.0_x64-setup.exe", "Veltra_1.1.0_x64-setup.exe"},
        std::pair{"https://h/d/app.msi?token=../../x#frag", "app.msi"},
        std::pair{"https://h/d/a%2F..%2Fb.tar.gz", "a2F..2Fb.tar.gz"},
        std::pair{"https://h/d/..", "update"}, std::pair{"https://h/", "update"}}) {
    EXPECT_EQ(download_file_name(url), name) << url;
  }
}

}  // namespace
}  // namespace veltra::updater
