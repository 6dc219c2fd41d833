// Installing a bundle archive (tar or zip, any compression libarchive reads) over a bundle
// folder, in a scratch folder of its own. Input: the archive's bytes.
//
// Checked after every input: nothing is left beside the bundle (the staging folder goes either
// way), nothing was written outside the bundle's parent folder, a refused update leaves the
// old bundle as it was, and an installed one carries the bundle marker.
//
// Bounds: files of at most 16 MiB (larger writes fail instead of filling the disk), and no
// device nodes even when run as root (the fuzzer must not make a node of a real disk and then
// write through it).
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.hpp"
#include "updater/installer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veltra::updater;

constexpr std::string_view kOldContent = "the running application\n";

void drop_device_node_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return;
  const auto bit = ~(1u << CAP_MKNOD);
  caps[0].effective &= bit;
  caps[0].permitted &= bit;
  caps[0].inheritable &= bit;
  FUZZ_CHECK(::syscall(SYS_capset, &header, caps) == 0, "cannot drop CAP_MKNOD");
  ::prctl(PR_CAPBSET_DROP, CAP_MKNOD, 0, 0, 0);
}

// scratch/            only `parent` in it, always
//   parent/           the bundle's folder: only `bundle` and `update` in it after an install
//     bundle/         marker and one file
//     update          the input
struct Scratch {
  fs::path scratch, parent, bundle, update;
};

const Scratch& scratch() {
  // Never destroyed, so that the removal at exit still finds it.
  static const Scratch* const made = [] {
    drop_device_node_capability();
    const rlimit file_size{16 << 20, 16 << 20};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    ::signal(SIGXFSZ, SIG_IGN);
    std::string name = (fs::temp_directory_path() / "veltra-fuzz-bundle-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(name.data()) != nullptr, "cannot make a scratch folder");
    auto* paths = new Scratch{name, fs::path(name) / "parent", fs::path(name) / "parent" / "bundle",
                              fs::path(name) / "parent" / "update"};
    fs::create_directory(paths->parent);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch().scratch, ignored);
    });
    return paths;
  }();
  return *made;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string entries(const fs::path& folder) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(folder))
    names += entry.path().filename().string() + " ";
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& paths = scratch();
  fs::remove_all(paths.bundle);
  fs::create_directory(paths.bundle);
  std::ofstream(paths.bundle / kBundleMarker) << "";
  std::ofstream(paths.bundle / "app") << kOldContent;
  std::ofstream(paths.update, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  auto installer =
      make_bundle_installer(BundleLocation{BundleLocation::Kind::Folder, paths.bundle});
  static const SemVer running = *parse_semver("0.0.1");
  const auto installed = installer->install(paths.update, running);

  FUZZ_CHECK(entries(paths.scratch) == "parent ",
             "written outside the bundle's folder: " + entries(paths.scratch));
  const std::string beside = entries(paths.parent);
  FUZZ_CHECK(beside == "bundle update " || beside == "update bundle ",
             "left beside the bundle: " + beside);
  if (installed) {
    FUZZ_CHECK(*installed == AfterInstall::Restart, "a bundle restarts");
    FUZZ_CHECK(fs::exists(paths.bundle / kBundleMarker), "installed without the marker");
  } else {
    FUZZ_CHECK(!installed.error().empty(), "a refusal says why");
    FUZZ_CHECK(
        read_file(paths.bundle / "app") == kOldContent && fs::exists(paths.bundle / kBundleMarker),
        "a refused update changed the bundle: " + installed.error());
  }
  return 0;
}
