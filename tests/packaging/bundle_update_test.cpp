// The portable bundle that scripts/package made, unpacked as a user would, updates itself end
// to end from a loopback HTTPS update site: the signed manifest offers a newer bundle packed the
// same way (one folder), and the unpacked folder is replaced by it as a whole.
//
// The update runs in the test host (updater_test_host: the application's headless host with the
// site's address and key), copied into the real bundle folder: the shipped executable carries
// the maker's settings and, by design, no way to trust another site or key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "updater/fixtures.hpp"
#include "updater/installer.hpp"

namespace veltra::updater {
namespace {

using namespace testing;
using veltra::testing::ChildProcess;
using veltra::testing::HeadlessHost;
namespace fs = std::filesystem;

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr const char* kHostName = "updater_test_host";

// The one folder an unpacked release tarball holds.
fs::path only_folder(const fs::path& parent) {
  auto names = folder_names(parent);
  EXPECT_EQ(names.size(), 1u) << parent;
  return names.empty() ? parent : parent / names.front();
}

Json facility_call(ChildProcess& host, int id, const std::string& op) {
  host.write_line(
      Json{{"id", id}, {"facility", "updater"}, {"op", op}, {"args", Json::object()}}.dump());
  for (;;) {
    auto line = host.read_line(kTimeout);
    if (!line) return Json(Json::value_t::discarded);
    Json parsed = Json::parse(*line, nullptr, false);
    if (!parsed.contains("event")) return parsed;
  }
}

class PortableBundleUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(VELTRA_BUNDLE_PACKAGE))
        << VELTRA_BUNDLE_PACKAGE << " is missing: run scripts/package first";
    // Installed: the release tarball unpacked where a user keeps applications.
    fs::create_directories(scratch_ / "apps");
    run_tool("/usr/bin/tar", {"-xzf", VELTRA_BUNDLE_PACKAGE, "-C", (scratch_ / "apps").string()});
    bundle_ = only_folder(scratch_ / "apps");
    fs::copy_file(VELTRA_UPDATER_TEST_HOST, bundle_ / kHostName);
    fs::create_directories(downloads_);
  }

  // Publishes 1.1.0: the same release unpacked again, with its marker changed and a host that
  // announces the restart, packed as one folder like the release tarball.
  void publish_newer_bundle() {
    const fs::path source = scratch_ / "new";
    fs::create_directories(source);
    run_tool("/usr/bin/tar", {"-xzf", VELTRA_BUNDLE_PACKAGE, "-C", source.string()});
    const fs::path folder = only_folder(source);
    write_file(folder / kBundleMarker, kNewMarker);
    write_file(folder / kHostName, "#!/bin/sh\necho '{\"restarted\":\"1.1.0\"}'\n");
    ::chmod((folder / kHostName).c_str(), 0755);
    const fs::path archive = scratch_ / "new.tar.gz";
    run_tool("/usr/bin/tar",
             {"-czf", archive.string(), "-C", source.string(), folder.filename().string()});
    Json platforms;
    platforms[running_platform()] =
        site_.publish_installer("veltra-connect-1.1.0-linux-x86_64.tar.gz", read_file(archive));
    site_.serve(kManifestPath, UpdateSite::manifest("1.1.0", platforms).dump());
  }

  static constexpr const char* kNewMarker = "# the bundle of 1.1.0\nversion=1.1.0\n";
  UpdateSite site_;
  TempFolder scratch_;
  fs::path bundle_;
  fs::path downloads_ = scratch_ / "downloads";
};

TEST_F(PortableBundleUpdate, ReplacesTheUnpackedFolderAndRestartsIntoTheNewOne) {
  publish_newer_bundle();
  const std::string program = read_file(bundle_ / "veltra-connect");
  const auto files_before = folder_names(bundle_);
  ASSERT_NE(read_file(bundle_ / kBundleMarker), kNewMarker);

  ChildProcess host((bundle_ / kHostName).string(),
                    {"--endpoint", site_.url(kManifestPath), "--ca", site_.ca_file.string(),
                     "--pubkey", site_.key.setting, "--downloads", downloads_.string()});
  Json offer = facility_call(host, 1, "check");
  ASSERT_TRUE(offer.contains("ok")) << offer;
  EXPECT_EQ(offer["ok"]["version"], "1.1.0");
  EXPECT_EQ(facility_call(host, 2, "download_and_install"), (Json{{"id", 2}, {"ok", nullptr}}));
  // The restart runs the new bundle's program, on the same output.
  auto restarted = host.read_line(kTimeout);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(Json::parse(*restarted, nullptr, false), (Json{{"restarted", "1.1.0"}}));
  EXPECT_EQ(host.wait(kTimeout), 0);

  // The folder is the new bundle, in the same place, with nothing left beside it.
  EXPECT_EQ(read_file(bundle_ / kBundleMarker), kNewMarker);
  EXPECT_EQ(folder_names(bundle_), files_before);
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), program);
  EXPECT_EQ(folder_names(scratch_ / "apps"), std::vector<std::string>{bundle_.filename().string()});
  EXPECT_TRUE(folder_names(downloads_).empty());

  // And the application in it runs, as a bundle.
  HeadlessHost app({}, {}, (bundle_ / "veltra-connect").string());
  app.send(Json{{"id", 1}, {"facility", "core"}, {"op", "app_info"}});
  Json info = app.next(kTimeout);
  EXPECT_EQ(info["ok"]["bundle_type"], "portable") << info;
}

}  // namespace
}  // namespace veltra::updater
