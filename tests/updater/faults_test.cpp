// Real faults during an update: a full disk at each stage (a small tmpfs; mounting needs root,
// which CI has), kill -9 at each stage of an install followed by a start that cleans up and a new
// update that succeeds, and the clean-up itself, which removes only what updates create.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "updater/fixtures.hpp"
#include "updater/installer.hpp"
#include "updater/updater.hpp"

namespace veltra::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const SemVer kRunning = *parse_semver("1.0.0");

// A bundle of `files` small files under lib/ plus its program and marker, written to `root`.
void write_bundle(const fs::path& root, const std::string& version, int files) {
  fs::create_directories(root / "lib");
  for (int i = 0; i < files; ++i) {
    write_file(root / "lib" / ("part-" + std::to_string(i)),
               version + " part " + std::to_string(i));
  }
  write_file(root / "veltra-connect", "program " + version);
  write_file(root / kBundleMarker, bundle_marker(version));
}

// Whether `root` is exactly the bundle write_bundle made for `version`.
bool is_whole_bundle(const fs::path& root, const std::string& version, int files) {
  if (read_file(root / kBundleMarker) != bundle_marker(version)) return false;
  if (read_file(root / "veltra-connect") != "program " + version) return false;
  if (folder_names(root).size() != 3 || folder_names(root / "lib").size() != std::size_t(files)) {
    return false;
  }
  for (int i = 0; i < files; ++i) {
    const auto part = root / "lib" / ("part-" + std::to_string(i));
    if (read_file(part) != version + " part " + std::to_string(i)) return false;
  }
  return true;
}

// The bundle's archive, its marker last, so that a staging folder holding the marker is complete.
fs::path pack_bundle(const fs::path& scratch, const std::string& version, int files) {
  const fs::path source = scratch / ("bundle-" + version);
  write_bundle(source, version, files);
  const fs::path archive = scratch / ("bundle-" + version + ".tar");
  run_tool("/usr/bin/tar", {"-cf", archive.string(), "-C", source.string(), "lib", "veltra-connect",
                            std::string(kBundleMarker)});
  return archive;
}

std::unique_ptr<Installer> installer_for(const fs::path& bundle) {
  return make_bundle_installer(BundleLocation{BundleLocation::Kind::Folder, bundle});
}

// ---- a full disk ----------------------------------------------------------------------------

class FullDiskTest : public ::testing::Test {
 protected:
  TempFolder scratch_;
};

TEST_F(FullDiskTest, UnpackingOntoAFullDiskKeepsTheOldBundleAndFreesTheSpace) {
  struct Case {
    const char* stage;
    const char* mount_options;
    Json entries;
    std::string error_start;
    std::string error_end;
  };
  const Json marker = {
      {"name", ".veltra-bundle"}, {"type", "file"}, {"data", bundle_marker("1.1.0")}};
  const Json program = {{"name", "veltra-connect"}, {"type", "file"}, {"data", "program 1.1.0"}};
  Json many_names = Json::array({marker});
  for (int i = 0; i < 40; ++i) {
    many_names.push_back({{"name", "part-" + std::to_string(i)}, {"type", "file"}, {"data", "x"}});
  }
  many_names.push_back(program);
  const std::vector<Case> cases = {
      {"a file's data", "size=4m",
       Json::array(
           {marker, {{"name", "large.bin"}, {"type", "file"}, {"random", 6 << 20}}, program}),
       "cannot unpack the update: Write failed: No space left on device", ""},
      {"the names (no inodes left)", "size=4m,nr_inodes=24", many_names,
       "cannot unpack the update: ", "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const fs::path apps = scratch_ / ("apps-" + std::to_string(&c - cases.data()));
    SmallDisk disk(apps, c.mount_options);
    if (!disk.mounted()) GTEST_SKIP() << disk.error;
    const fs::path bundle = apps / "Veltra Connect";
    write_bundle(bundle, "1.0.0", 3);
    const auto used = disk.used_bytes();
    const fs::path update = scratch_ / ("update-" + std::to_string(&c - cases.data()) + ".tar");
    make_tar(update, c.entries);

    auto installed = installer_for(bundle)->install(update, kRunning);
    ASSERT_FALSE(installed) << "a full disk must fail the update";
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    EXPECT_TRUE(installed.error().ends_with(c.error_end)) << installed.error();
    EXPECT_TRUE(is_whole_bundle(bundle, "1.0.0", 3));
    EXPECT_EQ(folder_names(apps), std::vector<std::string>{"Veltra Connect"});
    EXPECT_EQ(disk.used_bytes(), used) << "what was unpacked is gone";
  }
}

TEST_F(FullDiskTest, DownloadingOntoAFullDiskIsACleanError) {
  SmallDisk downloads(scratch_ / "downloads", "size=1m");
  if (!downloads.mounted()) GTEST_SKIP() << downloads.error;
  UpdateSite site;
  Json platforms;
  platforms[running_platform()] = site.publish_installer(
      "bundle-1.1.0.tar",
      read_file(pack_bundle(scratch_.path(), "1.1.0", 0)) + std::string(3 << 20, 'z'));
  site.serve(kManifestPath, UpdateSite::manifest("1.1.0", platforms).dump());
  auto updater = Updater::create(site.settings(downloads.path));
  ASSERT_TRUE(updater) << updater.error();
  auto offer = updater->check();
  ASSERT_TRUE(offer && *offer);

  auto fetched = updater->download(**offer, {});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "download update: the download could not be written to disk");
  EXPECT_TRUE(folder_names(downloads.path).empty()) << "the partial download is removed";
  EXPECT_EQ(downloads.used_bytes(), 0u);
}

// ---- kill -9 --------------------------------------------------------------------------------

class KilledInstallTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 1500;

  // On a tmpfs where the test may mount one: the disk of a busy machine makes every stage slow
  // without changing what it shows.
  void SetUp() override {
    disk_.emplace(apps_, "size=64m");
    if (!disk_->mounted()) disk_.reset();
  }

  // A staging folder beside the bundle, if there is one.
  std::optional<fs::path> staging() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(apps_, error)) {
      if (entry.path() != bundle_) return entry.path();
    }
    return std::nullopt;
  }

  // Installs `update` in a child process and kills it with SIGKILL as soon as `reached` holds (or
  // lets it end, when it ends first).
  void install_and_kill_when(const fs::path& update, const std::function<bool()>& reached) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto installed = installer_for(bundle_)->install(update, kRunning);
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (reached() || std::chrono::steady_clock::now() > give_up) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
    }
  }

  TempFolder scratch_;
  fs::path apps_ = scratch_ / "apps";
  fs::path bundle_ = apps_ / "Veltra Connect";
  std::optional<SmallDisk> disk_;
};

TEST_F(KilledInstallTest, TheLiveBundleSurvivesAndTheNextStartCleansUp) {
  const fs::path update = pack_bundle(scratch_.path(), "1.1.0", kFiles);
  const fs::path newer = pack_bundle(scratch_.path(), "1.2.0", 2);
  struct Stage {
    const char* name;
    std::function<bool()> reached;
  };
  const std::vector<Stage> stages = {
      {"while unpacking",
       [&] {
         auto staged = staging();
         std::error_code error;
         return staged && fs::exists(*staged / "lib" / "part-100", error);
       }},
      {"after unpacking, before the swap",
       [&] {
         auto staged = staging();
         std::error_code error;
         return staged && fs::exists(*staged / kBundleMarker, error);
       }},
      {"after the swap, while the old copy goes",
       [&] { return read_file(bundle_ / kBundleMarker) == bundle_marker("1.1.0") && staging(); }},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    fs::remove_all(bundle_);
    write_bundle(bundle_, "1.0.0", kFiles);
    install_and_kill_when(update, stage.reached);

    EXPECT_TRUE(is_whole_bundle(bundle_, "1.0.0", kFiles) ||
                is_whole_bundle(bundle_, "1.1.0", kFiles))
        << "the live bundle is one whole version";
    // The next start removes the debris.
    installer_for(bundle_)->remove_leftovers();
    EXPECT_EQ(folder_names(apps_), std::vector<std::string>{"Veltra Connect"});
    // And a new update goes through.
    auto installed = installer_for(bundle_)->install(newer, kRunning);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(is_whole_bundle(bundle_, "1.2.0", 2));
    EXPECT_EQ(folder_names(apps_), std::vector<std::string>{"Veltra Connect"});
  }
}

// ---- the clean-up ---------------------------------------------------------------------------

// Holds an exclusive lock on a path, as a running update holds its staging folder.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

TEST(LeftoversTest, OnlyTheUpdatersOwnNamesGoAndNoLinkIsFollowed) {
  TempFolder scratch;
  const fs::path apps = scratch / "apps";
  const fs::path bundle = apps / "Veltra Connect";
  write_bundle(bundle, "1.0.0", 1);
  const fs::path outside = scratch / "outside";
  write_bundle(outside, "9.9.9", 1);
  // What killed updates leave: a staging folder, an old copy aside, a half-copied AppImage.
  for (const char* name : {".Veltra Connect.update-a1B2c3", ".Veltra Connect.update-Zz9900.old",
                           ".Veltra Connect.update-file00"}) {
    if (std::string(name).ends_with("file00")) {
      write_file(apps / name, "partial");
    } else {
      write_bundle(apps / name, "1.1.0", 2);
    }
  }
  // What stays: a running update's staging, names that only look alike, a link by that name.
  const std::vector<std::string> kept = {".Veltra Connect.update-held00",
                                         ".Veltra Connect.update-abc",
                                         ".Other.update-a1B2c3",
                                         ".Veltra Connect.update-link00",
                                         "Veltra Connect",
                                         "notes.update-a1B2c3"};
  write_bundle(apps / kept[0], "1.1.0", 1);
  HeldLock running(apps / kept[0]);
  fs::create_directory(apps / kept[1]);
  fs::create_directory(apps / kept[2]);
  fs::create_directory_symlink(outside, apps / kept[3]);
  write_file(apps / kept[5], "mine");

  installer_for(bundle)->remove_leftovers();
  auto expected = kept;
  std::ranges::sort(expected);
  EXPECT_EQ(folder_names(apps), expected);
  EXPECT_TRUE(is_whole_bundle(outside, "9.9.9", 1)) << "nothing behind a link is touched";
  EXPECT_TRUE(is_whole_bundle(bundle, "1.0.0", 1));

  // Old downloads: this user's folders that no live download holds.
  const fs::path downloads = scratch / "downloads";
  fs::create_directories(downloads / "veltra-update-0123456789abcdef");
  write_file(downloads / "veltra-update-0123456789abcdef" / "bundle.tar.gz", "partial");
  fs::create_directories(downloads / "veltra-update-fedcba9876543210");
  HeldLock live(downloads / "veltra-update-fedcba9876543210");
  fs::create_directories(downloads / "veltra-update-notmine");
  fs::create_directory_symlink(outside, downloads / "veltra-update-00000000000000ff");
  remove_leftover_downloads(downloads);
  EXPECT_EQ(folder_names(downloads),
            (std::vector<std::string>{"veltra-update-00000000000000ff",
                                      "veltra-update-fedcba9876543210", "veltra-update-notmine"}));
  EXPECT_TRUE(is_whole_bundle(outside, "9.9.9", 1));
}

}  // namespace
}  // namespace veltra::updater
