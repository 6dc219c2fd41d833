// Installing a bundle of many small files (100,000 by default) over a small one, against
// libarchive unpacking the same archive on its own (same options, synced the same way). The
// difference is what the all-or-nothing install adds: the entry checks, SHA-256 while writing,
// and reading every file back to compare its size and digest.
//
//   bundle_install_bench [files] [runs] [folder]
//
// The folder (default: the temp folder) decides the file system measured; a tmpfs shows the CPU
// cost alone, a disk adds what reading back costs there.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "updater/installer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veltra::updater;
using Clock = std::chrono::steady_clock;

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A tar of `files` files of 1–4 KiB in folders of 1,000, the marker last.
void write_archive(const fs::path& path, int files) {
  std::unique_ptr<archive, WriteFree> out(archive_write_new());
  archive_write_set_format_pax_restricted(out.get());
  archive_write_open_filename(out.get(), path.c_str());
  std::string data(4096, 'x');
  auto add = [&](const std::string& name, mode_t type, std::size_t size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), type);
    archive_entry_set_perm(entry.get(), type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_write_header(out.get(), entry.get());
    if (size > 0) archive_write_data(out.get(), data.data(), size);
  };
  for (int i = 0; i < files; ++i) {
    if (i % 1000 == 0) add("lib" + std::to_string(i / 1000), AE_IFDIR, 0);
    data[0] = static_cast<char>('a' + i % 26);
    add("lib" + std::to_string(i / 1000) + "/f" + std::to_string(i), AE_IFREG,
        1024 + static_cast<std::size_t>(i % 4) * 1024);
  }
  const std::string marker = std::string(kBundleVersionKey) + "99.0.0\n";
  data.replace(0, marker.size(), marker);
  add(std::string(kBundleMarker), AE_IFREG, marker.size());
  archive_write_close(out.get());
}

// libarchive alone: the same options, every result checked, then the file system synced.
bool unpack_alone(const fs::path& archive_file, const fs::path& root) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return false;
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(in.get(), &entry) == ARCHIVE_OK) {
    const std::string target = (root / archive_entry_pathname(entry)).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return false;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (archive_read_data_block(in.get(), &block, &size, &offset) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return false;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return false;
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
  ::syncfs(fd);
  ::close(fd);
  return true;
}

// Wall-clock and CPU time (user + system) of one step: on a busy machine the CPU time is the
// steadier figure.
struct Span {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();

  static double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  std::pair<double, double> elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall).count(), cpu_seconds() - cpu};
  }
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  std::string name = (base / "veltra-install-bench-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return 1;
  const fs::path scratch = name;
  const fs::path archive_file = scratch / "bundle.tar";
  write_archive(archive_file, files);
  const SemVer running = *parse_semver("1.0.0");

  std::vector<double> alone, installed, alone_cpu, installed_cpu;
  for (int run = 0; run < runs; ++run) {
    const fs::path plain = scratch / "plain";
    fs::create_directories(plain);
    Span plain_span;
    if (!unpack_alone(archive_file, plain)) {
      std::fprintf(stderr, "libarchive alone failed\n");
      return 1;
    }
    auto [plain_wall, plain_cpu] = plain_span.elapsed();
    alone.push_back(plain_wall);
    alone_cpu.push_back(plain_cpu);
    fs::remove_all(plain);

    const fs::path bundle = scratch / "bundle";
    fs::create_directories(bundle);
    std::ofstream(bundle / kBundleMarker) << kBundleVersionKey << "1.0.0\n";
    Span install_span;
    auto done = make_bundle_installer(BundleLocation{BundleLocation::Kind::Folder, bundle})
                    ->install(archive_file, running);
    auto [install_wall, install_cpu] = install_span.elapsed();
    installed.push_back(install_wall);
    installed_cpu.push_back(install_cpu);
    if (!done) {
      std::fprintf(stderr, "install failed: %s\n", done.error().c_str());
      return 1;
    }
    fs::remove_all(bundle);
  }
  fs::remove_all(scratch);
  std::printf("%d files, median of %d runs in %s\n", files, runs, base.c_str());
  auto report = [files](const char* what, double a, double i) {
    std::printf(
        "%s: libarchive alone %.3f s, install (checked) %.3f s; the checks cost %.3f s "
        "(%.2f x, %.1f us per file)\n",
        what, a, i, i - a, i / a, (i - a) / files * 1e6);
  };
  report("wall clock", median(alone), median(installed));
  report("CPU time  ", median(alone_cpu), median(installed_cpu));
  return 0;
}
