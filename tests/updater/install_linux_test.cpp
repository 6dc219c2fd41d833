// Replacing a test bundle in a temporary folder: folders from archives, AppImages, refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "updater/fixtures.hpp"
#include "updater/installer.hpp"

namespace veltra::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// An ELF header with the AppImage type-2 magic at offset 8, then the payload.
std::string fake_appimage(const std::string& payload) {
  std::string image(16, '\0');
  image.replace(0, 4,
                "\x7f"
                "ELF");
  image.replace(8, 3, "AI\x02");
  return image + payload;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class BundleInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bundle_ / "lib");
    write_file(bundle_ / "veltra-connect", "old program");
    write_file(bundle_ / "lib" / "old.so", "old library");
    write_file(bundle_ / kBundleMarker, "");
    ::chmod(bundle_.c_str(), 0750);
  }

  // A tar of a folder built by `fill`, packed the way a release is: `tar -C dir .`, compressed
  // as its name says (gzip'd for "….tar.gz").
  fs::path pack(const std::string& name, const std::function<void(const fs::path&)>& fill) {
    const fs::path source = scratch_ / (name + ".d");
    fs::create_directories(source);
    fill(source);
    const fs::path archive = scratch_ / name;
    run_tool("/usr/bin/tar", {"-caf", archive.string(), "-C", source.string(), "."});
    return archive;
  }

  static void new_bundle(const fs::path& root) {
    fs::create_directories(root / "lib");
    write_file(root / "veltra-connect", "new program");
    ::chmod((root / "veltra-connect").c_str(), 0755);
    write_file(root / "lib" / "new.so", "new library");
    write_file(root / kBundleMarker, "");
  }

  Result<AfterInstall> install(const fs::path& update, BundleLocation::Kind kind,
                               const fs::path& where) {
    return make_bundle_installer(BundleLocation{kind, where})->install(update);
  }

  void expect_old_bundle_intact() {
    EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "old program");
    EXPECT_EQ(read_file(bundle_ / "lib" / "old.so"), "old library");
    EXPECT_FALSE(fs::exists(bundle_ / "lib" / "new.so"));
    EXPECT_EQ(folder_names(apps_), std::vector<std::string>{"Veltra Connect"})
        << "nothing is left beside the bundle";
  }

  TempFolder scratch_;
  fs::path apps_ = scratch_ / "apps";
  fs::path bundle_ = apps_ / "Veltra Connect";
};

TEST_F(BundleInstallTest, ReplacesTheBundleFolderWithTheArchivedOne) {
  const auto update = pack("update.tar.gz", new_bundle);
  auto installed = install(update, BundleLocation::Kind::Folder, bundle_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, AfterInstall::Restart);
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "new program");
  EXPECT_EQ(mode_of(bundle_ / "veltra-connect"), 0755u);
  EXPECT_EQ(read_file(bundle_ / "lib" / "new.so"), "new library");
  EXPECT_FALSE(fs::exists(bundle_ / "lib" / "old.so")) << "the old bundle is gone, not merged";
  EXPECT_EQ(mode_of(bundle_), 0750u) << "the folder keeps its mode";
  EXPECT_EQ(folder_names(apps_), std::vector<std::string>{"Veltra Connect"});
}

TEST_F(BundleInstallTest, KeepsTheOldBundleWhenTheUpdateIsUnusable) {
  struct Case {
    const char* name;
    fs::path update;
    std::string error;
  };
  const fs::path escaping = scratch_ / "escaping.tar";
  run_tool("/usr/bin/python3", {"-c",
                                "import io, sys, tarfile\n"
                                "with tarfile.open(sys.argv[1], 'w') as t:\n"
                                "  for name in ['.veltra-bundle', '../escaped.txt']:\n"
                                "    data = b'x'\n"
                                "    info = tarfile.TarInfo(name); info.size = len(data)\n"
                                "    t.addfile(info, io.BytesIO(data))\n",
                                escaping.string()});
  const fs::path not_an_archive = scratch_ / "random.bin";
  write_file(not_an_archive, std::string(5000, '\x5a'));
  // A zip local-file header (its signature, every field zero) over a plain tar: libarchive
  // fails the next header without giving any error text.
  const fs::path zip_over_tar = scratch_ / "zip-over-tar.bin";
  write_file(zip_over_tar, std::string("PK\x03\x04") + std::string(26, '\0') +
                               read_file(pack("plain.tar", new_bundle)));
  const std::vector<Case> cases = {
      {"no marker",
       pack("no-marker.tar.gz", [](const fs::path& root) { write_file(root / "a", "a"); }),
       "the update archive is not an application bundle (no .veltra-bundle)"},
      {"escaping path", escaping, "the update archive holds a path outside the bundle"},
      {"not an archive", not_an_archive, "the update is not a bundle archive: "},
      {"an AppImage for a folder", scratch_ / "image", "the update is not a bundle archive: "},
      {"a zip header over a tar", zip_over_tar,
       "the update is not a bundle archive: unknown archive error"},
  };
  write_file(scratch_ / "image", fake_appimage("payload"));
  for (const auto& c : cases) {
    auto installed = install(c.update, BundleLocation::Kind::Folder, bundle_);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.name << ": " << installed.error();
    expect_old_bundle_intact();
  }
  EXPECT_FALSE(fs::exists(scratch_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(apps_ / "escaped.txt"));
}

TEST_F(BundleInstallTest, ReplacesAnAppImageKeepingItsMode) {
  const fs::path image = apps_ / "Veltra_Connect.AppImage";
  write_file(image, fake_appimage("old"));
  ::chmod(image.c_str(), 0751);
  const fs::path update = scratch_ / "new.AppImage";
  write_file(update, fake_appimage("new"));

  auto installed = install(update, BundleLocation::Kind::AppImage, image);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, AfterInstall::Restart);
  EXPECT_EQ(read_file(image), fake_appimage("new"));
  EXPECT_EQ(mode_of(image), 0751u);
  EXPECT_EQ(folder_names(apps_),
            (std::vector<std::string>{"Veltra Connect", "Veltra_Connect.AppImage"}));

  const fs::path archive = pack("update.tar.gz", new_bundle);
  auto refused = install(archive, BundleLocation::Kind::AppImage, image);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update is not an AppImage");
  EXPECT_EQ(read_file(image), fake_appimage("new"));
}

TEST(RunningBundleTest, AFolderWithoutTheMarkerIsNeverReplaced) {
  // The test binary runs from the build tree, which is no bundle; a stray $APPIMAGE that this
  // process does not run from changes nothing.
  TempFolder folder;
  write_file(folder / "other.AppImage", fake_appimage("x"));
  ::setenv("APPIMAGE", (folder / "other.AppImage").c_str(), 1);
  ::setenv("APPDIR", folder.path().c_str(), 1);
  auto bundle = locate_running_bundle();
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(bundle.error().starts_with("this installation cannot update itself: "))
      << bundle.error();
  EXPECT_TRUE(bundle.error().ends_with(" is not an application bundle")) << bundle.error();
}

}  // namespace
}  // namespace veltra::updater
