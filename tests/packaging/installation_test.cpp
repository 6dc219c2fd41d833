// How a copy was installed, from the marker files its package put beside it, and what the
// updater answers for a package manager's copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/installation.hpp"
#include "updater/fixtures.hpp"
#include "updater/installer.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using updater::testing::TempFolder;
using Kind = Installation::Kind;

struct Layout {
  const char* name;
  // Marker file → content ("/" ending: a folder of that name instead of a file).
  std::vector<std::pair<const char*, const char*>> files;
  Installation expected;
};

TEST(InstallationKind, FollowsTheMarkersBesideTheExecutable) {
  const std::vector<Layout> layouts = {
      {"a source build", {}, {Kind::Built, "none"}},
      {"the Debian package",
       {{"share/veltra-connect/package-format", "deb\n"}},
       {Kind::PackageManager, "deb"}},
      {"a package that names no format",
       {{"share/veltra-connect/package-format", ""}},
       {Kind::PackageManager, "package"}},
      {"the portable bundle", {{"bin/.veltra-bundle", ""}}, {Kind::Bundle, "portable"}},
      {"a bundle inside a package's tree",
       {{"bin/.veltra-bundle", ""}, {"share/veltra-connect/package-format", "deb"}},
       {Kind::PackageManager, "deb"}},
      {"another package's marker",
       {{"share/other-app/package-format", "deb"}},
       {Kind::Built, "none"}},
      {"a marker that is a folder", {{"bin/.veltra-bundle/", ""}}, {Kind::Built, "none"}},
  };
  for (const auto& layout : layouts) {
    TempFolder root;
    fs::create_directories(root / "bin");
    for (const auto& [name, content] : layout.files) {
      std::string path = name;
      if (path.ends_with('/')) {
        fs::create_directories(root / path);
        continue;
      }
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << content;
    }
    EXPECT_EQ(installation_at(root / "bin", "veltra-connect", "none"), layout.expected)
        << layout.name;
  }
}

TEST(PackageManagedRefusal, SaysWhereUpdatesComeFromWithAStablePrefix) {
  const std::string deb = updater::package_managed_text("deb");
  EXPECT_TRUE(deb.starts_with(updater::kPackageManagedPrefix)) << deb;
  // The .deb is a download from the maker: installing the newer file is the way, and nothing
  // promises an apt repository (no `apt update`, no upgrade from a source that does not exist).
  EXPECT_NE(deb.find("download the newer .deb from the maker"), std::string::npos) << deb;
  EXPECT_NE(deb.find("sudo apt install ./veltra-connect_VERSION_amd64.deb"), std::string::npos)
      << deb;
  EXPECT_EQ(deb.find("apt update"), std::string::npos) << deb;
  EXPECT_EQ(deb.find("--only-upgrade"), std::string::npos) << deb;
  // Another package manager gets no apt command.
  const std::string rpm = updater::package_managed_text("rpm");
  EXPECT_TRUE(rpm.starts_with(updater::kPackageManagedPrefix)) << rpm;
  EXPECT_EQ(rpm.find("apt"), std::string::npos) << rpm;
  // This test program runs from the build folder, which no package owns.
  EXPECT_TRUE(updater::self_update_allowed());
}

}  // namespace
}  // namespace veltra
