// Bundle replacement on Linux: an AppImage file or a self-contained folder, swapped in by one
// rename on the bundle's own file system.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "config/app.hpp"
#include "updater/installer.hpp"

namespace veltra::updater {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// A path that is removed (with everything below it) when the guard goes, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// "<folder>/.<name>.update-XXXXXX": a sibling of the bundle, so renames stay on one file system.
std::string sibling_template(const fs::path& bundle) {
  return (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
}

bool has_appimage_magic(const fs::path& file) {
  std::array<char, 11> head{};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(head.data(), head.size())) return false;
  return std::memcmp(head.data(),
                     "\x7f"
                     "ELF",
                     4) == 0 &&
         head[8] == 'A' && head[9] == 'I' && (head[10] == 1 || head[10] == 2);
}

enum class Sync { File, FileSystem };

// Makes sure the new files reach the disk before they become the application.
Status sync_to_disk(const fs::path& path, Sync what) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path.string() + ": " + errno_text());
  const bool synced = (what == Sync::File ? ::fsync(fd) : ::syncfs(fd)) == 0;
  const std::string why = synced ? "" : errno_text();
  ::close(fd);
  if (!synced) return fail("cannot write " + path.string() + ": " + why);
  return {};
}

Status replace_appimage(const fs::path& update, const fs::path& appimage) {
  if (!has_appimage_magic(update)) return fail("the update is not an AppImage");
  struct stat current {};
  if (::stat(appimage.c_str(), &current) != 0) {
    return fail("cannot read " + appimage.string() + ": " + errno_text());
  }
  std::string name = sibling_template(appimage);
  int fd = ::mkstemp(name.data());
  if (fd < 0) return fail("cannot write beside " + appimage.string() + ": " + errno_text());
  ::close(fd);
  RemoveOnExit staged(name);
  std::error_code error;
  fs::copy_file(update, name, fs::copy_options::overwrite_existing, error);
  if (error) return fail("cannot write " + name + ": " + error.message());
  if (::chmod(name.c_str(), current.st_mode & 07777) != 0) {
    return fail("cannot set the mode of " + name + ": " + errno_text());
  }
  if (auto synced = sync_to_disk(name, Sync::File); !synced) return synced;
  if (::rename(name.c_str(), appimage.c_str()) != 0) {
    return fail("cannot replace " + appimage.string() + ": " + errno_text());
  }
  staged.release();
  return {};
}

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive's text for the last failure. It gives none for some damaged archives (a zip
// header over tar bytes), and a null must never reach std::string.
std::string archive_error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr && *text != '\0' ? text : "unknown archive error";
}

// An archive member's path below `root`, or nullopt when it would leave it.
std::optional<fs::path> member_path(const char* name, const fs::path& root) {
  if (name == nullptr) return std::nullopt;
  fs::path relative = fs::path(name).lexically_normal();
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  if (relative.empty() || relative == ".") return root;
  return root / relative;
}

Status copy_member_data(archive* in, archive* out) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail(archive_error_text(in));
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      return fail(archive_error_text(out));
    }
  }
}

// Unpacks below `root`, which must be free of symbolic links: members never pass through one.
Status extract_archive(const fs::path& update, const fs::path& root) {
  std::unique_ptr<archive, ReadArchiveFree> in(archive_read_new());
  std::unique_ptr<archive, WriteArchiveFree> out(archive_write_disk_new());
  if (!in || !out) return fail("the archive reader could not start");
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), update.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail("the update is not a bundle archive: " + archive_error_text(in.get()));
  }
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    auto target = member_path(archive_entry_pathname(entry), root);
    if (!target) return fail("the update archive holds a path outside the bundle");
    if (*target == root) continue;
    archive_entry_set_pathname(entry, target->c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      auto link_target = member_path(link, root);
      if (!link_target) return fail("the update archive holds a link outside the bundle");
      archive_entry_set_hardlink(entry, link_target->c_str());
    }
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return fail("cannot unpack the update: " + archive_error_text(out.get()));
    }
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_member_data(in.get(), out.get()); !copied) {
        return fail("cannot unpack the update: " + copied.error());
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail("cannot unpack the update: " + archive_error_text(out.get()));
    }
  }
  if (r != ARCHIVE_EOF) {
    return fail("the update is not a bundle archive: " + archive_error_text(in.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail("cannot unpack the update: " + archive_error_text(out.get()));
  }
  return {};
}

// Puts `staged` where `bundle` is. Afterwards `staged` names the old bundle.
Status swap_folders(const fs::path& staged, const fs::path& bundle) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return fail("cannot replace " + bundle.string() + ": " + errno_text());
  }
  // A file system without atomic exchange: move the old bundle aside, put the new one in its
  // place, and move the old one back if that fails.
  const fs::path aside = staged.string() + ".old";
  if (::rename(bundle.c_str(), aside.c_str()) != 0) {
    return fail("cannot replace " + bundle.string() + ": " + errno_text());
  }
  if (::rename(staged.c_str(), bundle.c_str()) != 0) {
    const std::string why = errno_text();
    ::rename(aside.c_str(), bundle.c_str());
    return fail("cannot replace " + bundle.string() + ": " + why);
  }
  if (::rename(aside.c_str(), staged.c_str()) != 0) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  return {};
}

// The new bundle inside the unpacked archive: its root when the marker is there, or the one
// folder it holds (the portable bundle's download unpacks into a folder of its own).
Result<fs::path> unpacked_bundle(const fs::path& root) {
  std::error_code error;
  if (fs::exists(root / kBundleMarker, error)) return root;
  fs::directory_iterator entries(root, error);
  if (!error && entries != fs::directory_iterator()) {
    const fs::directory_entry only = *entries;
    const bool alone = std::next(entries, 1) == fs::directory_iterator();
    if (alone && only.is_directory(error) && !only.is_symlink(error) &&
        fs::exists(only.path() / kBundleMarker, error)) {
      return only.path();
    }
  }
  return fail("the update archive is not an application bundle (no " + std::string(kBundleMarker) +
              ")");
}

Status replace_folder(const fs::path& update, const fs::path& bundle) {
  struct stat current {};
  if (::stat(bundle.c_str(), &current) != 0 || !S_ISDIR(current.st_mode)) {
    return fail("cannot read the bundle folder " + bundle.string());
  }
  std::string name = sibling_template(bundle);
  if (::mkdtemp(name.data()) == nullptr) {
    return fail("cannot write beside " + bundle.string() + ": " + errno_text());
  }
  // Before the swap this holds the half-made new bundle, after it the old one: it goes either
  // way.
  RemoveOnExit staged(name);
  std::error_code error;
  const fs::path root = fs::canonical(name, error);
  if (error) return fail("cannot read " + name + ": " + error.message());
  if (auto unpacked = extract_archive(update, root); !unpacked) return unpacked;
  auto fresh = unpacked_bundle(root);
  if (!fresh) return fail(fresh.error());
  if (::chmod(fresh->c_str(), current.st_mode & 07777) != 0) {
    return fail("cannot set the mode of " + fresh->string() + ": " + errno_text());
  }
  if (auto synced = sync_to_disk(*fresh, Sync::FileSystem); !synced) return synced;
  return swap_folders(*fresh, bundle);
}

bool is_below(const fs::path& file, const fs::path& folder) {
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return end == folder.end();
}

class BundleInstaller final : public Installer {
 public:
  explicit BundleInstaller(std::optional<BundleLocation> bundle) : bundle_(std::move(bundle)) {}

  Result<AfterInstall> install(const fs::path& verified_update) override {
    auto bundle = bundle_ ? Result<BundleLocation>(*bundle_) : locate_running_bundle();
    if (!bundle) return fail(bundle.error());
    Status replaced = bundle->kind == BundleLocation::Kind::AppImage
                          ? replace_appimage(verified_update, bundle->path)
                          : replace_folder(verified_update, bundle->path);
    if (!replaced) return fail(replaced.error());
    return AfterInstall::Restart;
  }

 private:
  std::optional<BundleLocation> bundle_;
};

}  // namespace

std::string package_managed_text(std::string_view format) {
  const std::string copy =
      std::string(kPackageManagedPrefix) + "this copy of " + std::string(config::kProductName);
  // The maker publishes the .deb as a download, not in an apt repository: a newer version is
  // installed from its file, the same way as this one.
  if (format == "deb") {
    return copy +
           " was installed from its Debian package; to update it, download the newer .deb from "
           "the maker and install it the same way (sudo apt install ./" +
           std::string(config::kPackageName) + "_VERSION_amd64.deb, with the new version number).";
  }
  return copy +
         " was installed by the system's package manager; update it through the package manager.";
}

Status self_update_allowed() {
  const Installation installation = running_installation(config::kPackageName, config::kBundleType);
  if (installation.kind == Installation::Kind::PackageManager) {
    return fail(package_managed_text(installation.bundle_type));
  }
  return {};
}

Result<BundleLocation> locate_running_bundle() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the running executable: " + error.message());
  const char* appimage = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  if (appimage && appdir) {
    // Only believe the variables when we really run from the image they name.
    fs::path image(appimage);
    if (image.is_absolute() && fs::is_regular_file(image, error) && has_appimage_magic(image) &&
        is_below(executable, fs::path(appdir).lexically_normal())) {
      return BundleLocation{BundleLocation::Kind::AppImage, image};
    }
  }
  const fs::path folder = executable.parent_path();
  if (fs::is_regular_file(folder / kBundleMarker, error)) {
    return BundleLocation{BundleLocation::Kind::Folder, folder};
  }
  return fail("this installation cannot update itself: " + folder.string() +
              " is not an application bundle");
}

std::unique_ptr<Installer> make_bundle_installer(std::optional<BundleLocation> bundle) {
  return std::make_unique<BundleInstaller>(std::move(bundle));
}

std::unique_ptr<Installer> make_platform_installer() {
  return make_bundle_installer();
}

}  // namespace veltra::updater
