// Replacing a test bundle in a temporary folder: folders from archives, AppImages, refusals of
// hostile archives and of old versions, failed writes, leftovers of killed updates.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "updater/fixtures.hpp"
#include "updater/installer.hpp"

namespace veltra::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// An ELF header with the AppImage type-2 magic at offset 8, then the payload.
std::string fake_appimage(const std::string& payload) {
  // Sixteen zero bytes give room for both signatures: bytes 0 to 3 take the ELF one, bytes 8 to 10
  // the AppImage one, and the payload starts at offset 16. Nothing here could run; it only has to
  // look like an AppImage.
  std::string image(16, '\0');
  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, the E of ELF would become part of the \x7f escape.
  image.replace(0, 4,
                "\x7f"
                "ELF");
  image.replace(8, 3, "AI\x02");
  return image + payload;
}

// The mask 07777 keeps the set-id and sticky bits next to the permissions, so a file left at 04755
// does not pass for 0755. `stat` follows symbolic links, and a failed call leaves the zeroed
// struct, hence mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Fixture with an installed bundle 1.0.0 in a folder of its own, `apps_`. Updates and other test
// files go into `scratch_` outside it, so whatever an install leaves beside the bundle shows up in
// a listing of `apps_`.
class BundleInstallTest : public ::testing::Test {
 protected:
  // `lib/old.so` has no counterpart in the new bundle, which makes a merge of the two folders
  // visible. The folder gets the unusual mode 0750, so that a mode carried over from it can be
  // told from a default one.
  void SetUp() override {
    fs::create_directories(bundle_ / "lib");
    write_file(bundle_ / "veltra-connect", "old program");
    write_file(bundle_ / "lib" / "old.so", "old library");
    write_file(bundle_ / kBundleMarker, bundle_marker("1.0.0"));
    ::chmod(bundle_.c_str(), 0750);
  }

  // A tar of a folder built by `fill`, packed the way a release is: `tar -C dir .`, compressed
  // as its name says (gzip'd for "….tar.gz").
  fs::path pack(const std::string& name, const std::function<void(const fs::path&)>& fill) {
    // The source folder and the archive are siblings, so tar does not pack its own output. The
    // folder name derives from `name`; use a different name for each pack in a test, or the second
    // archive also holds the files of the first.
    const fs::path source = scratch_ / (name + ".d");
    fs::create_directories(source);
    fill(source);
    const fs::path archive = scratch_ / name;
    // With `-a` tar picks the compression from the suffix, so "plain.tar" stays uncompressed.
    // Packing "." stores names relative to the bundle root, plus an entry for the root folder
    // itself.
    run_tool("/usr/bin/tar", {"-caf", archive.string(), "-C", source.string(), "."});
    return archive;
  }

  // A complete, acceptable update: its marker says 1.1.0, above the running 1.0.0. It is static so
  // that it can be handed to `pack` as the `fill` function.
  static void new_bundle(const fs::path& root) {
    fs::create_directories(root / "lib");
    write_file(root / "veltra-connect", "new program");
    ::chmod((root / "veltra-connect").c_str(), 0755);
    write_file(root / "lib" / "new.so", "new library");
    write_file(root / kBundleMarker, bundle_marker("1.1.0"));
  }

  Result<AfterInstall> install(const fs::path& update, BundleLocation::Kind kind,
                               const fs::path& where) {
    // Builds a fresh installer per call, so no installer state carries over between the cases of a
    // loop. `where` is what gets replaced, `update` what replaces it.
    return make_bundle_installer(BundleLocation{kind, where})->install(update, running_);
  }

  // Call this after a refused or failed install. It checks both old files, the absence of the new
  // library, and that `apps_` holds the bundle alone, which catches unpacking folders left behind.
  // A test that puts something else into `apps_` cannot use it.
  void expect_old_bundle_intact() {
    EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "old program");
    EXPECT_EQ(read_file(bundle_ / "lib" / "old.so"), "old library");
    EXPECT_FALSE(fs::exists(bundle_ / "lib" / "new.so"));
    EXPECT_EQ(folder_names(apps_), std::vector<std::string>{"Veltra Connect"})
        << "nothing is left beside the bundle";
  }

  // The order of these members matters: they are initialised as declared, and `apps_` is built
  // from `scratch_`, `bundle_` from `apps_`.
  TempFolder scratch_;
  fs::path apps_ = scratch_ / "apps";
  fs::path bundle_ = apps_ / "Veltra Connect";
  // The version the installer compares with: 1.1.0 is accepted, while 0.9.0 and 1.0.0 are refused.
  SemVer running_ = *parse_semver("1.0.0");
};

TEST_F(BundleInstallTest, ReplacesTheBundleFolderWithTheArchivedOne) {
  const auto update = pack("update.tar.gz", new_bundle);
  auto installed = install(update, BundleLocation::Kind::Folder, bundle_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, AfterInstall::Restart);
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), "new program");
  // This mode comes from the archive, where `new_bundle` set it; the old program was written
  // without a chmod.
  EXPECT_EQ(mode_of(bundle_ / "veltra-connect"), 0755u);
  EXPECT_EQ(read_file(bundle_ / "lib" / "new.so"), "new library");
  EXPECT_FALSE(fs::exists(bundle_ / "lib" / "old.so")) << "the old bundle is gone, not merged";
  // The archive has a root entry with the mode of its source folder. The result must still be
  // 0750, the mode of the folder being replaced.
  EXPECT_EQ(mode_of(bundle_), 0750u) << "the folder keeps its mode";
  EXPECT_EQ(folder_names(apps_), std::vector<std::string>{"Veltra Connect"});
}

// Runs each unusable update against the same installed bundle and checks the bundle after each
// one. An update that is accepted by mistake ends the test at once, as the later cases would no
// longer start from the old bundle.
TEST_F(BundleInstallTest, KeepsTheOldBundleWhenTheUpdateIsUnusable) {
  struct Case {
    const char* name;
    fs::path update;
    std::string error;
  };
  // Written with Python's tarfile, which stores "../escaped.txt" as given, where the tar tool may
  // strip such a prefix. The marker holds just "x" and no version line, yet the path is the error
  // expected, so the path must be refused before the marker's content is judged.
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
  // The signature and 26 zero bytes make up the 30 bytes of a zip local header; the uncompressed
  // tar follows directly. With no text from libarchive, the installer has to supply "unknown
  // archive error" itself.
  write_file(zip_over_tar, std::string("PK\x03\x04") + std::string(26, '\0') +
                               read_file(pack("plain.tar", new_bundle)));
  // Hostile entries, each after a complete new bundle, so that only the refusal keeps it out.
  auto hostile = [&](const std::string& name, Json entry) {
    Json entries = Json::array({
        {{"name", ".veltra-bundle"}, {"type", "file"}, {"data", bundle_marker("1.1.0")}},
        {{"name", "veltra-connect"}, {"type", "file"}, {"data", "new program"}},
    });
    // The entry goes last, so the marker and the program have already been read when it is met.
    // The refusal therefore also has to discard what was unpacked up to then.
    entries.push_back(std::move(entry));
    const fs::path archive = scratch_ / (name + ".tar");
    make_tar(archive, entries);
    return archive;
  };
  // The target for the hard link cases. It lies outside the bundle, and its content is compared at
  // the end to show that no entry wrote through a link.
  const fs::path outside = scratch_ / "outside.txt";
  write_file(outside, "not the bundle's");
  const std::string outside_text = outside.string();
  // Packs a program with the given marker text, so the marker is the one thing that differs from
  // an acceptable bundle.
  auto marked = [&](const std::string& name, const std::string& marker) {
    return pack(name, [marker](const fs::path& root) {
      write_file(root / "veltra-connect", "new program");
      write_file(root / kBundleMarker, marker);
    });
  };
  // The shared end of the messages about refused kinds of entry. It starts with the bracket that
  // each case leaves open, as in "a hard link (stolen" followed by "): only files, …".
  const std::string only_these = "): only files, folders and symbolic links are unpacked";
  // Archives are created while this table is built. Paths are judged after resolving:
  // "lib/../../up.txt" enters one folder and climbs two, ending one above the root, and the link
  // "../../.." from `lib` climbs past it as well. Hard links are refused for their kind, even when
  // the target lies inside the bundle. The version must be strictly newer, so 1.0.0 over 1.0.0
  // fails like 0.9.0 does.
  const std::vector<Case> cases = {
      {"absolute path",
       hostile(
           "absolute",
           {{"name", scratch_.path().string() + "/absolute.txt"}, {"type", "file"}, {"data", "x"}}),
       "the update archive holds a path outside the bundle: " + scratch_.path().string() +
           "/absolute.txt"},
      {"path up and out", hostile("dotdot", {{"name", "lib/../../up.txt"}, {"type", "file"}}),
       "the update archive holds a path outside the bundle: lib/../../up.txt"},
      {"link to an absolute path",
       hostile("link-absolute", {{"name", "etc"}, {"type", "symlink"}, {"link", "/etc"}}),
       "the update archive holds a link outside the bundle: etc"},
      {"link up and out",
       hostile("link-up", {{"name", "lib/out"}, {"type", "symlink"}, {"link", "../../.."}}),
       "the update archive holds a link outside the bundle: lib/out"},
      {"hard link out",
       hostile("hardlink-out", {{"name", "stolen"}, {"type", "hardlink"}, {"link", outside_text}}),
       "the update archive holds a hard link (stolen" + only_these},
      {"hard link up and out",
       hostile("hardlink-up",
               {{"name", "stolen"}, {"type", "hardlink"}, {"link", "../outside.txt"}}),
       "the update archive holds a hard link (stolen" + only_these},
      {"hard link inside",
       hostile("hardlink-in",
               {{"name", "again"}, {"type", "hardlink"}, {"link", "veltra-connect"}}),
       "the update archive holds a hard link (again" + only_these},
      {"character device",
       hostile("chr",
               {{"name", "null"}, {"type", "chr"}, {"major", 1}, {"minor", 3}, {"mode", 0666}}),
       "the update archive holds a character device (null" + only_these},
      {"block device",
       hostile("blk",
               {{"name", "disk"}, {"type", "blk"}, {"major", 7}, {"minor", 0}, {"mode", 0666}}),
       "the update archive holds a block device (disk" + only_these},
      {"named pipe", hostile("fifo", {{"name", "pipe"}, {"type", "fifo"}}),
       "the update archive holds a named pipe (pipe" + only_these},
      {"an older version", marked("older.tar.gz", bundle_marker("0.9.0")),
       "the update archive holds version 0.9.0, which is not newer than the running 1.0.0"},
      {"the same version", marked("same.tar.gz", bundle_marker("1.0.0")),
       "the update archive holds version 1.0.0, which is not newer than the running 1.0.0"},
      {"no version", marked("unversioned.tar.gz", "# a bundle\n"),
       "the update archive does not say its version (no version= line in .veltra-bundle)"},
      {"a version that is none", marked("badversion.tar.gz", "version=1.1\n"),
       "the update's bundle version is not a semantic version: \"1.1\""},
      {"no marker",
       pack("no-marker.tar.gz", [](const fs::path& root) { write_file(root / "a", "a"); }),
       "the update archive is not an application bundle (no .veltra-bundle)"},
      {"escaping path", escaping, "the update archive holds a path outside the bundle"},
      {"not an archive", not_an_archive, "the update is not a bundle archive: "},
      {"an AppImage for a folder", scratch_ / "image", "the update is not a bundle archive: "},
      {"a zip header over a tar", zip_over_tar,
       "the update is not a bundle archive: unknown archive error"},
  };
  // The table above stores just the path of this file, so it is enough to write it before the loop
  // runs.
  write_file(scratch_ / "image", fake_appimage("payload"));
  for (const auto& c : cases) {
    auto installed = install(c.update, BundleLocation::Kind::Folder, bundle_);
    ASSERT_FALSE(installed) << c.name;
    // Compares the beginning alone, because some expected texts stop before the part that names
    // the entry or quotes libarchive.
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.name << ": " << installed.error();
    expect_old_bundle_intact();
  }
  // Places where the escaping entries could have landed. A file that ended up in `apps_` would
  // also have failed the listing in `expect_old_bundle_intact`.
  EXPECT_FALSE(fs::exists(scratch_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(apps_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(scratch_ / "absolute.txt"));
  EXPECT_FALSE(fs::exists(scratch_ / "up.txt"));
  EXPECT_EQ(read_file(outside), "not the bundle's");
}

// Counterpart to the refused links: "../veltra-connect" seen from `lib` resolves to the bundle
// root, and "." to `lib` itself, so both stay inside and must be unpacked.
TEST_F(BundleInstallTest, KeepsLinksThatStayInsideAndDropsSetIdBits) {
  const fs::path update = scratch_ / "links.tar";
  make_tar(update,
           Json::array({
               {{"name", ".veltra-bundle"}, {"type", "file"}, {"data", bundle_marker("1.1.0")}},
               {{"name", "veltra-connect"}, {"type", "file"}, {"data", "new"}, {"mode", 04755}},
               {{"name", "lib"}, {"type", "dir"}, {"mode", 02775}},
               {{"name", "lib/current"}, {"type", "symlink"}, {"link", "../veltra-connect"}},
               {{"name", "lib/self"}, {"type", "symlink"}, {"link", "."}},
           }));
  auto installed = install(update, BundleLocation::Kind::Folder, bundle_);
  ASSERT_TRUE(installed) << installed.error();
  // The set-user-id bit of 04755 is dropped and the rest kept; likewise 02775 becomes 0775 for the
  // folder, group write included, which a common umask of 022 would have removed.
  EXPECT_EQ(mode_of(bundle_ / "veltra-connect"), 0755u);
  EXPECT_EQ(mode_of(bundle_ / "lib"), 0775u);
  // The link text must arrive unchanged and relative; reading through the link then proves that it
  // reaches the new program.
  EXPECT_EQ(fs::read_symlink(bundle_ / "lib" / "current"), "../veltra-connect");
  EXPECT_EQ(read_file(bundle_ / "lib" / "current"), "new");
  EXPECT_EQ(fs::read_symlink(bundle_ / "lib" / "self"), ".");
}

// A write that fails part way (here: past the file size limit, as a full disk does) fails the
// update; libarchive reports it as a mere warning and would pad the file with zeros.
TEST_F(BundleInstallTest, AFailedWriteKeepsTheOldBundle) {
  // The random file is 3 MiB, three times the limit set below, so the write breaks off inside it.
  // The program comes after it in the archive.
  const fs::path update = scratch_ / "large.tar";
  make_tar(update,
           Json::array({
               {{"name", ".veltra-bundle"}, {"type", "file"}, {"data", bundle_marker("1.1.0")}},
               {{"name", "large.bin"}, {"type", "file"}, {"random", 3 << 20}},
               {{"name", "veltra-connect"}, {"type", "file"}, {"data", "new program"}},
           }));
  // Carries the child's verdict back to this process.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The limit is set in a child because it applies to the whole process, and a lowered hard limit
  // cannot be raised again without privileges; later tests would inherit it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // 1 MiB, soft and hard. SIGXFSZ is ignored first, since by default it would kill the child at
    // the limit; ignored, the write returns EFBIG, the "File too large" expected below.
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto installed = make_bundle_installer(BundleLocation{BundleLocation::Kind::Folder, bundle_})
                         ->install(update, running_);
    // An install that wrongly succeeds sends "installed", which fails the comparison in the parent
    // with a readable text.
    const std::string text = installed ? "installed" : installed.error();
    // The file size limit does not apply to a pipe. `_exit` then ends the child without running
    // destructors or exit handlers copied from the test runner.
    [[maybe_unused]] auto written = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  // Reads until end of file, which arrives once no write end is open. That is why the parent
  // closes its own copy first; otherwise this loop would wait forever.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answer, "cannot unpack the update: Write failed: File too large");
  // The child worked on the same folder on disk, so the parent can check the result here.
  expect_old_bundle_intact();
}

// Installs one AppImage over another, then offers a folder archive. The image lies beside the
// bundle folder, so the listing must show exactly these two names, with no temporary file.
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

  // The same kind of archive installs well over a folder, so it is refused here because the target
  // is an AppImage. The image must keep the content of the update before.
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
  // Both variables are removed right after this call and before the assertions: a failing ASSERT
  // returns from the test and would leave them set for the tests that follow in this process.
  auto bundle = locate_running_bundle();
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  ASSERT_FALSE(bundle);
  // Checks the start and the end of the message and leaves out the middle, which depends on where
  // the test runs.
  EXPECT_TRUE(bundle.error().starts_with("this installation cannot update itself: "))
      << bundle.error();
  EXPECT_TRUE(bundle.error().ends_with(" is not an application bundle")) << bundle.error();
}

}  // namespace
}  // namespace veltra::updater
