// The facility the page calls: the check → download → install sequence on a test bundle, the
// events it emits, and what it refuses.
#include "ipc/updater_facility.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/contract.hpp"
#include "core/oneshot.hpp"
#include "updater/fixtures.hpp"

namespace veltra::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Stands in for the page's end of the event channel. The lock is needed because a test may poll
// the record while a download on another thread is still adding to it.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // Returns a copy made under the lock, so the caller can walk the list while further events
  // arrive.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Gives each test its own folders, installed bundle, sink and facility, while the update site is
// shared by the suite. Tests mostly go through call(), which builds and starts the facility on
// first use.
class UpdaterFacilityTest : public ::testing::Test {
 protected:
  // One site serves the tests in turn, so a test that needs an update publishes its own before it
  // checks, rather than relying on what an earlier test served.
  static void SetUpTestSuite() { site_ = std::make_unique<UpdateSite>(); }
  static void TearDownTestSuite() { site_.reset(); }

  void SetUp() override {
    fs::create_directories(downloads_);
    fs::create_directories(bundle_);
    // The program's text doubles as the install probe: it reads "version 1.0.0" until an install
    // has really replaced the bundle.
    write_file(bundle_ / "veltra-connect", "version 1.0.0");
    write_file(bundle_ / kBundleMarker, bundle_marker("1.0.0"));
  }

  UpdateSite& site() { return *site_; }

  // Publishes a bundle archive whose program says `program`, signed by `signer`, as 1.1.0 (or
  // as `claimed`, whatever the bundle inside says: `bundle_version`).
  void publish_update(const std::string& program, const MinisignKey* signer = nullptr,
                      const std::string& bundle_version = "1.1.0",
                      const std::string& claimed = "1.1.0") {
    const fs::path source = scratch_ / "new-bundle";
    fs::create_directories(source);
    write_file(source / "veltra-connect", program);
    write_file(source / kBundleMarker, bundle_marker(bundle_version));
    const fs::path archive = scratch_ / "bundle.tar.gz";
    // With -C and "." the archive's entries are relative to the bundle's root, so the scratch path
    // does not end up inside the archive.
    run_tool("/usr/bin/tar", {"-czf", archive.string(), "-C", source.string(), "."});
    // The entry is kept in a member because KeepsTheOrderOfTheSteps later serves the same
    // installer under another manifest version.
    published_entry_ = site().publish_installer("bundle-1.1.0.tar.gz", read_file(archive),
                                                SignatureKind::Prehashed, signer);
    // The manifest's version is independent of the marker packed in the archive. With "0.9.0" and
    // "9.9.9", the site offers 9.9.9 while the bundle inside says 0.9.0.
    site().serve(kManifestPath,
                 UpdateSite::manifest(claimed, {{"linux-x86_64", published_entry_}}).dump());
  }

  std::unique_ptr<UpdaterFacility> make_facility(UpdaterSettings settings) {
    ProcessControl process;
    // Counts the restart instead of performing it. The count goes up before the signal is sent, so
    // a test that has received the signal already sees the new number.
    process.restart = [this] {
      ++restarts_;
      restart_signal_->send(true);
    };
    process.exit = [this](int) { ++exits_; };
    return std::make_unique<UpdaterFacility>(
        std::move(settings), AppHandle(sink_), std::move(process),
        make_bundle_installer(BundleLocation{BundleLocation::Kind::Folder, bundle_}));
  }

  // Built on first use, not in SetUp, so a test can lay out leftover files or publish an update
  // before start() runs. A failed start is reported with EXPECT because the ASSERT macros cannot
  // be used in a function that returns a value.
  UpdaterFacility& facility() {
    if (!facility_) {
      facility_ = make_facility(site().settings(downloads_));
      auto started = facility_->start(runtime_);
      EXPECT_TRUE(started) << started.error();
    }
    return *facility_;
  }

  // The answer to one call, as the page gets it: the result, or the error text.
  Json call(const std::string& operation) {
    auto [sender, receiver] = make_oneshot<CommandResult>();
    // The shared pointer keeps the callback copyable, with its copies sharing the one sender.
    auto shared = std::make_shared<OneshotSender<CommandResult>>(std::move(sender));
    facility().call(operation, Json::object(),
                    [shared](CommandResult result) { shared->send(std::move(result)); });
    // Blocks the test thread until the callback has run. There are two layers to unwrap: the outer
    // result says whether an answer arrived, the inner one is the operation's own result. A
    // success without a value comes back as Json(nullptr), and an error as a plain JSON string,
    // which is why tests compare errors with text.
    auto result = receiver.recv();
    if (!result) return "no answer: " + result.error();
    return *result ? **result : Json(result->error());
  }

  std::vector<Json> progress_events() {
    std::vector<Json> found;
    for (auto& [name, payload] : sink_->events()) {
      if (name == contract::event::app_update_progress) found.push_back(payload);
    }
    return found;
  }

  static std::unique_ptr<UpdateSite> site_;
  Json published_entry_;
  TempFolder scratch_;
  fs::path downloads_ = scratch_ / "downloads";
  fs::path bundle_ = scratch_ / "apps" / "veltra";
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Atomic because the restart callback may run on another thread than the one that reads the
  // count.
  std::atomic<int> restarts_{0};
  // Must stay above restart_signal_ and restarted_: members are initialised in declaration order,
  // and those two take the sender from this pair and refer to its receiver.
  std::pair<OneshotSender<bool>, OneshotReceiver<bool>> restart_channel_ = make_oneshot<bool>();
  std::shared_ptr<OneshotSender<bool>> restart_signal_ =
      std::make_shared<OneshotSender<bool>>(std::move(restart_channel_.first));
  OneshotReceiver<bool>& restarted_ = restart_channel_.second;
  std::atomic<int> exits_{0};
  Runtime runtime_{2};
  // Declared last so that it is destroyed first, while the runtime, the sink, the counters and the
  // folders it works with still exist.
  std::unique_ptr<UpdaterFacility> facility_;
};

std::unique_ptr<UpdateSite> UpdaterFacilityTest::site_;

TEST_F(UpdaterFacilityTest, ChecksDownloadsInstallsAndRestarts) {
  publish_update("version 1.1.0");
  EXPECT_EQ(call("check"), (Json{{"version", "1.1.0"},
                                 {"current_version", "1.0.0"},
                                 {"notes", "Fixes and improvements"},
                                 {"pub_date", "2026-12-01T10:00:00Z"}}));
  EXPECT_EQ(call("download"), Json(nullptr));
  auto events = progress_events();
  ASSERT_FALSE(events.empty());
  const auto size = fs::file_size(site().folder / "bundle-1.1.0.tar.gz");
  // The last progress event must report the whole archive, with downloaded equal to total and both
  // equal to the size of the published file.
  EXPECT_EQ(events.back(), (Json{{"downloaded", size}, {"total", size}}));
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.0.0") << "nothing installed yet";

  EXPECT_EQ(call("install"), Json(nullptr));
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.1.0");
  EXPECT_TRUE(folder_names(downloads_).empty()) << "the installed download is cleaned up";
  // The answer to the install arrives before the restart does, so reading restarts_ without this
  // wait would be a race.
  ASSERT_TRUE(restarted_.recv()) << "the restart follows the answer";
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(exits_, 0);
  // A successful install uses up the download, so a second install is refused instead of running
  // again on a file that is gone.
  EXPECT_EQ(call("install"), "no downloaded update to install: download it first");
}

TEST_F(UpdaterFacilityTest, DownloadAndInstallDoesBoth) {
  publish_update("version 1.1.0");
  ASSERT_TRUE(call("check").is_object());
  EXPECT_EQ(call("download_and_install"), Json(nullptr));
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.1.0");
  EXPECT_FALSE(progress_events().empty());
}

TEST_F(UpdaterFacilityTest, RefusesATamperedUpdateAndInstallsNothing) {
  publish_update("version 1.1.0");
  ASSERT_TRUE(call("check").is_object());
  // Swaps the file after the check, at the same address. The offer still carries the signature of
  // the original archive, so the new content cannot match it.
  site().serve("/downloads/bundle-1.1.0.tar.gz", "a different archive");
  EXPECT_EQ(call("download_and_install"), "update rejected: the signature does not match the file");
  // The rejected file must not count as a downloaded update, or a separate install could still
  // pick it up.
  EXPECT_EQ(call("install"), "no downloaded update to install: download it first");
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.0.0");
  EXPECT_TRUE(folder_names(downloads_).empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterFacilityTest, VerifiesTheDownloadAgainBeforeInstalling) {
  publish_update("version 1.1.0");
  ASSERT_TRUE(call("check").is_object());
  ASSERT_EQ(call("download"), Json(nullptr));
  // Something changes the file between the download and the install.
  const auto folders = folder_names(downloads_);
  // The name of the download's folder is not known here, so it is found by listing. The assertion
  // also guards folders[0] below.
  ASSERT_EQ(folders.size(), 1u);
  const fs::path file = downloads_ / folders[0] / "bundle-1.1.0.tar.gz";
  write_file(file, read_file(file) + "appended");
  EXPECT_EQ(call("install"), "update rejected: the signature does not match the file");
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.0.0");
  // A file that fails verification is dropped, unlike the failure in the next test, where the file
  // is good and is kept for another try.
  EXPECT_TRUE(folder_names(downloads_).empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterFacilityTest, KeepsTheDownloadWhenTheBundleCannotBeReplaced) {
  publish_update("version 1.1.0");
  ASSERT_TRUE(call("check").is_object());
  ASSERT_EQ(call("download"), Json(nullptr));
  // Makes the install fail for a reason unrelated to the download. Once the folder is back, the
  // second install succeeds without another download, which shows that the first failure kept the
  // file.
  fs::rename(bundle_, scratch_ / "moved away");
  EXPECT_EQ(call("install"), "install update: cannot read the bundle folder " + bundle_.string());
  fs::rename(scratch_ / "moved away", bundle_);
  EXPECT_EQ(call("install"), Json(nullptr));
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.1.0");
}

TEST_F(UpdaterFacilityTest, TheSignedBundlesOwnVersionDecidesNotTheManifest) {
  // An old bundle, validly signed, offered under a manifest that claims a newer version.
  publish_update("version 0.9.0", nullptr, "0.9.0", "9.9.9");
  // The check goes by the manifest alone: 9.9.9 is newer than 1.0.0, so the update is offered. The
  // download passes too, since the signature is valid, and the refusal comes at the install, from
  // the marker inside the archive.
  EXPECT_EQ(call("check")["version"], "9.9.9");
  ASSERT_EQ(call("download"), Json(nullptr));
  EXPECT_EQ(call("install"),
            "install update: the update archive holds version 0.9.0, which is not newer than the "
            "running 1.0.0");
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.0.0");
  EXPECT_EQ(restarts_, 0);
  // A staging folder left beside the bundle would show up in this listing as a second name.
  EXPECT_EQ(folder_names(bundle_.parent_path()), std::vector<std::string>{"veltra"});
}

TEST_F(UpdaterFacilityTest, StartRemovesWhatKilledUpdatesLeft) {
  // Leftovers lie in two places: a staging folder next to the installed bundle and a download
  // folder under downloads_. Both are given content, so removing them has to be recursive.
  const fs::path staging = bundle_.parent_path() / ".veltra.update-Ab12Cd";
  fs::create_directories(staging / "lib");
  write_file(staging / "lib" / "half.so", "half");
  const fs::path old_download = downloads_ / "veltra-update-00112233445566aa";
  fs::create_directories(old_download);
  write_file(old_download / "bundle.tar.gz", "partial");
  // Called for its side effect: this builds and starts the facility, so the leftovers must be in
  // place before it.
  facility();
  EXPECT_EQ(folder_names(bundle_.parent_path()), std::vector<std::string>{"veltra"});
  EXPECT_TRUE(folder_names(downloads_).empty());
}

// A call whose answer comes later: start() sends it, answer() waits for it (30 s at most: only
// so that a fault fails the test instead of hanging it).
class PendingCall {
 public:
  void start(UpdaterFacility& facility, const std::string& operation) {
    // Moves the sender out of the channel, so one PendingCall serves a single start().
    auto shared = std::make_shared<OneshotSender<CommandResult>>(std::move(channel_.first));
    facility.call(operation, Json::object(),
                  [shared](CommandResult result) { shared->send(std::move(result)); });
  }
  Json answer() {
    // Here there are three layers: whether anything came before the time-out, whether the channel
    // delivered a result, and whether the operation succeeded. Each failure has its own text, so a
    // failed comparison shows which layer it was.
    auto result = channel_.second.recv_timeout(std::chrono::seconds(30));
    if (!result) return "no answer in 30 s";
    if (!*result) return "no answer: " + result->error();
    return **result ? ***result : Json((*result)->error());
  }

 private:
  std::pair<OneshotSender<CommandResult>, OneshotReceiver<CommandResult>> channel_ =
      make_oneshot<CommandResult>();
};

TEST_F(UpdaterFacilityTest, ClosingStopsADownloadAndRemovesItsPartialFile) {
  publish_update("version 1.1.0");
  // A server that trickles the installer, a byte a second.
  const std::string body = read_file(site().folder / "bundle-1.1.0.tar.gz");
  auto slow = veltra::testing::HttpResponse::status(200, "OK", body, {{"Connection", "close"}});
  // One byte a second makes the download last as many seconds as the archive has bytes, so it is
  // still running when the test calls stop().
  slow.chunk_size = 1;
  slow.chunk_interval = std::chrono::milliseconds(1000);
  site().route("/downloads/bundle-1.1.0.tar.gz", slow);
  ASSERT_TRUE(call("check").is_object());

  PendingCall download;
  download.start(facility(), "download");
  // Until the first byte has arrived.
  while (progress_events().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(facility().close_warning(), std::nullopt) << "a download does not hold the app";

  facility().stop();
  // Waiting for the answer first means the operation has ended before the folder is inspected.
  EXPECT_EQ(download.answer(), "download update: cancelled: the application is closing");
  EXPECT_TRUE(folder_names(downloads_).empty());
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.0.0");
}

// An installer that waits at a gate, to show what holds while an install runs.
class GatedInstaller final : public Installer {
 public:
  explicit GatedInstaller(std::unique_ptr<Installer> real) : real_(std::move(real)) {}
  // Signals that the install has begun, then blocks until the test opens the gate. A promise can
  // be set once, so an instance is good for one install; a second would throw at set_value.
  Result<AfterInstall> install(const fs::path& update, const SemVer& running) override {
    entered.set_value();
    gate.get_future().wait();
    return real_->install(update, running);
  }
  std::promise<void> entered;
  std::promise<void> gate;

 private:
  std::unique_ptr<Installer> real_;
};

TEST_F(UpdaterFacilityTest, AnInstallThatBegunIsFinishedAndHoldsTheApplication) {
  publish_update("version 1.1.0");
  auto gated = std::make_unique<GatedInstaller>(
      make_bundle_installer(BundleLocation{BundleLocation::Kind::Folder, bundle_}));
  // Taken before the pointer is moved into the facility. Moving a unique_ptr leaves the object
  // where it is, so the reference stays valid for as long as the facility keeps the installer.
  GatedInstaller& installer = *gated;
  auto entered = installer.entered.get_future();
  ProcessControl process;
  process.restart = [this] { ++restarts_; };
  UpdaterFacility updater(site().settings(downloads_), AppHandle(sink_), std::move(process),
                          std::move(gated));
  ASSERT_TRUE(updater.start(runtime_));
  PendingCall check, download, install;
  check.start(updater, "check");
  ASSERT_TRUE(check.answer().is_object());
  download.start(updater, "download");
  ASSERT_EQ(download.answer(), Json(nullptr));

  install.start(updater, "install");
  // Without this wait the warning could be asked for before the install has started, and the test
  // would fail by chance.
  entered.wait();
  const auto warning = updater.close_warning();
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning,
            "An application update is being installed. Quitting now would stop it half way; it "
            "takes a moment, and the application then restarts into the new version.");
  updater.stop();  // the application starts closing: the install goes on
  // Opened after stop(), so the installer does its real work with the application already closing,
  // and the answer below shows that it was not cancelled.
  installer.gate.set_value();
  EXPECT_EQ(install.answer(), Json(nullptr));
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.1.0");
  EXPECT_EQ(updater.close_warning(), std::nullopt);
}

TEST_F(UpdaterFacilityTest, AnInstallDoesNotBeginOnceTheApplicationIsClosing) {
  publish_update("version 1.1.0");
  ASSERT_TRUE(call("check").is_object());
  ASSERT_EQ(call("download"), Json(nullptr));
  // The download is complete and verified at this point, so the refusal below comes from the
  // closing state and not from a missing file.
  facility().stop();
  EXPECT_EQ(call("install"), "install update: cancelled: the application is closing");
  EXPECT_EQ(call("download"), "download update: cancelled: the application is closing");
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.0.0");
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterFacilityTest, RefusesAnUpdateSignedByAnotherKey) {
  publish_update("version 6.6.6", &site().other_key);
  // The check still offers the update: the wrong key is noticed at the download, where the error
  // names the key that was used.
  ASSERT_TRUE(call("check").is_object());
  EXPECT_TRUE(
      call("download")
          .get<std::string>()
          .starts_with("update rejected: the signature was made with key " + site().other_key.id));
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "version 1.0.0");
}

TEST_F(UpdaterFacilityTest, KeepsTheOrderOfTheSteps) {
  publish_update("version 1.1.0");
  EXPECT_EQ(call("download"), "no update to download: check for an update first");
  EXPECT_EQ(call("install"), "no downloaded update to install: download it first");
  EXPECT_EQ(call("frobnicate"), "updater has no operation frobnicate");

  // A check that finds nothing newer withdraws the earlier offer.
  ASSERT_TRUE(call("check").is_object());
  // Serves the same installer as version 1.0.0, equal to the running one and so not newer. The
  // check then answers null and the earlier offer of 1.1.0 is gone.
  site().serve(kManifestPath,
               UpdateSite::manifest("1.0.0", {{"linux-x86_64", published_entry_}}).dump());
  EXPECT_EQ(call("check"), Json(nullptr));
  EXPECT_EQ(call("download"), "no update to download: check for an update first");
}

TEST_F(UpdaterFacilityTest, RunsOneOperationAtATime) {
  publish_update("version 1.1.0");
  // The server holds the first check's request until the test lets it go.
  std::promise<void> arrived;
  std::promise<void> release;
  // Shared and captured by value, so the handler holds its own handle on the release signal.
  std::shared_future<void> released = release.get_future().share();
  site().before_answer([&, released](const veltra::testing::HttpRequest&) {
    arrived.set_value();
    released.wait();
  });
  auto [sender, receiver] = make_oneshot<CommandResult>();
  auto shared = std::make_shared<OneshotSender<CommandResult>>(std::move(sender));
  facility().call("check", Json::object(),
                  [shared](CommandResult result) { shared->send(std::move(result)); });
  arrived.get_future().wait();
  // Takes the hook away while the first request is still held in it. Later requests must not enter
  // it, as a second arrived.set_value() would throw.
  site().before_answer({});

  // The refusal has to come at once. If the facility queued the call instead, this line would
  // block for good, because the first check is released just below.
  EXPECT_EQ(call("download"), "another update operation is still running");
  release.set_value();
  auto first = receiver.recv();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->is_object());
  EXPECT_EQ(call("download"), Json(nullptr)) << "the facility is free again";
}

TEST_F(UpdaterFacilityTest, StartRefusesUnusableSettings) {
  auto settings = site().settings(downloads_);
  settings.endpoint = "http://updates.invalid/m.json";
  // Calls make_facility directly because facility() treats a failed start as a test failure, and
  // here the failure is what is expected.
  auto facility = make_facility(settings);
  auto started = facility->start(runtime_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "the update endpoint is not an https URL: http://updates.invalid/m.json");
  EXPECT_EQ(facility->name(), "updater");
}

}  // namespace
}  // namespace veltra::updater
