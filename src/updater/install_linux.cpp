// Bundle replacement on Linux: an AppImage file or a self-contained folder, swapped in by one
// rename on the bundle's own file system.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/app.hpp"
#include "platform/sha256.hpp"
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
// Only names of this form (and the same with ".old" after it) are ever removed as leftovers.
std::string sibling_prefix(const fs::path& bundle) {
  return "." + bundle.filename().string() + ".update-";
}
std::string sibling_template(const fs::path& bundle) {
  return (bundle.parent_path() / (sibling_prefix(bundle) + "XXXXXX")).string();
}

// An exclusive lock on a staging folder or file for as long as this lives: an update that is
// still running (in another process of the same bundle) keeps its staging from the clean-up.
class StagingLock {
 public:
  StagingLock() = default;
  // Blocks nothing: fails when someone else holds the lock, or `path` is a symbolic link.
  static std::optional<StagingLock> try_take(const fs::path& path) {
    StagingLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock.fd_ < 0 || ::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return lock;
  }
  StagingLock(StagingLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StagingLock& operator=(StagingLock&&) = delete;
  ~StagingLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Whether `name` is one that an update of `bundle` creates beside it: the prefix, mkstemp's six
// letters or digits, and maybe ".old".
bool is_staging_name(const std::string& name, const fs::path& bundle) {
  const std::string prefix = sibling_prefix(bundle);
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  if (rest.ends_with(".old")) rest.remove_suffix(4);
  return rest.size() == 6 && std::ranges::all_of(rest, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

// Removes what killed updates of `bundle` left beside it: half-unpacked staging folders, a
// half-copied AppImage, an old bundle that was being removed. Never anything another user owns,
// nothing a running update holds, and no symbolic link is followed.
void remove_staging_leftovers(const fs::path& bundle) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(bundle, error)))
    return;  // then a leftover may be the only copy
  for (const auto& entry : fs::directory_iterator(bundle.parent_path(), error)) {
    const fs::path path = entry.path();
    if (!is_staging_name(path.filename().string(), bundle)) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
    auto lock = StagingLock::try_take(path);
    if (!lock) continue;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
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
  auto lock = StagingLock::try_take(name);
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

// libarchive's text for the last failure, with the system's reason when it gives one ("Write
// failed: No space left on device"). It gives no text for some damaged archives (a zip header
// over tar bytes), and a null must never reach std::string.
std::string archive_error_text(archive* a) {
  const char* text = archive_error_string(a);
  std::string message = text != nullptr && *text != '\0' ? text : "unknown archive error";
  if (const int code = archive_errno(a); code > 0) {
    const std::string why = std::strerror(code);
    if (!message.contains(why)) message += ": " + why;
  }
  return message;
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

// Whether a symbolic link at `link` (below `root`) pointing to `target` resolves inside `root`,
// judged on the names alone: the links it may pass through are checked the same way.
bool link_stays_inside(const fs::path& link, const char* target, const fs::path& root) {
  if (target == nullptr || *target == '\0') return false;
  const fs::path to(target);
  if (to.is_absolute()) return false;
  const fs::path relative = (link.parent_path() / to).lexically_normal().lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// What an entry of a type that is never unpacked is called in the refusal.
std::string_view entry_kind_name(mode_t type) {
  switch (type) {
    case AE_IFCHR:
      return "a character device";
    case AE_IFBLK:
      return "a block device";
    case AE_IFIFO:
      return "a named pipe";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "an entry of unknown type";
  }
}

// A regular file as the archive gave it: its size and the SHA-256 of its bytes.
struct ExpectedContent {
  std::uint64_t size = 0;
  Sha256Digest digest{};
};

// SHA-256 over a stream of pieces, holes of a sparse entry counted as the zeros they stand for.
class ContentDigest {
 public:
  // Starts over, for the next file.
  void reset() {
    hash_.emplace();
    length_ = 0;
  }
  void add(const void* bytes, std::size_t size) {
    hash_->update({static_cast<const std::uint8_t*>(bytes), size});
    length_ += size;
  }
  void add_zeros(std::uint64_t count) {
    static constexpr std::array<unsigned char, 4096> kZeros{};
    while (count > 0) {
      const std::size_t piece = std::min<std::uint64_t>(count, kZeros.size());
      add(kZeros.data(), piece);
      count -= piece;
    }
  }
  std::uint64_t length() const { return length_; }
  Sha256Digest finish() { return hash_->finish(); }

 private:
  std::optional<Sha256> hash_{std::in_place};
  std::uint64_t length_ = 0;
};

Status copy_member_data(archive* in, archive* out, ContentDigest& digest) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail(archive_error_text(in));
    if (static_cast<std::uint64_t>(offset) < digest.length()) {
      return fail("the archive's data goes back over itself");
    }
    digest.add_zeros(static_cast<std::uint64_t>(offset) - digest.length());
    digest.add(block, size);
    // Anything but ARCHIVE_OK is a failed write: libarchive reports a full disk as a warning
    // and would fill the rest of the file with zeros.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return fail(archive_error_text(out));
    }
  }
}

// Reads an unpacked file back and compares it with what the archive held.
Status check_unpacked_file(const std::string& file, const ExpectedContent& expected,
                           ContentDigest& digest) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("cannot read " + file + ": " + errno_text());
  digest.reset();
  std::array<char, 256 * 1024> buffer;
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
    digest.add(buffer.data(), static_cast<std::size_t>(got));
  const std::string why = got < 0 ? errno_text() : "";
  ::close(fd);
  if (got < 0) return fail("cannot read " + file + ": " + why);
  if (digest.length() != expected.size || digest.finish() != expected.digest) {
    return fail(file + " does not hold what the archive holds (" + std::to_string(digest.length()) +
                " of " + std::to_string(expected.size) + " bytes, or other bytes)");
  }
  return {};
}

// Refuses entries that are not regular files, folders or symbolic links staying below `root`,
// and drops set-user/group-id bits. `target` is where the entry goes.
Status admit_entry(archive_entry* entry, const fs::path& target, const fs::path& root) {
  const char* name = archive_entry_pathname(entry);
  const std::string shown = name != nullptr ? name : "";
  if (archive_entry_hardlink(entry) != nullptr) {
    return fail("the update archive holds a hard link (" + shown +
                "): only files, folders and symbolic links are unpacked");
  }
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) {
    if (!link_stays_inside(target, archive_entry_symlink(entry), root)) {
      return fail("the update archive holds a link outside the bundle: " + shown);
    }
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return fail("the update archive holds " + std::string(entry_kind_name(type)) + " (" + shown +
                "): only files, folders and symbolic links are unpacked");
  }
  archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t{S_ISUID | S_ISGID});
  return {};
}

// Unpacks below `root`, which must be free of symbolic links: members never pass through one.
// Every regular file is read back afterwards and must hold exactly the archive's bytes.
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
  // The last entry of a name is the one on disk.
  std::unordered_map<std::string, ExpectedContent> files;
  ContentDigest digest;
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(entry);
    auto target = member_path(name, root);
    if (!target) {
      return fail("the update archive holds a path outside the bundle: " +
                  std::string(name != nullptr ? name : ""));
    }
    if (*target == root) continue;
    if (auto admitted = admit_entry(entry, *target, root); !admitted) return admitted;
    archive_entry_set_pathname(entry, target->c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail("cannot unpack the update: " + archive_error_text(out.get()));
    }
    const bool regular = archive_entry_filetype(entry) == AE_IFREG;
    digest.reset();
    if (regular && archive_entry_size(entry) > 0) {
      if (auto copied = copy_member_data(in.get(), out.get(), digest); !copied) {
        return fail("cannot unpack the update: " + copied.error());
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail("cannot unpack the update: " + archive_error_text(out.get()));
    }
    files.erase(target->native());
    if (regular) {
      const auto size =
          static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      if (size > digest.length()) digest.add_zeros(size - digest.length());  // a trailing hole
      files[target->native()] = ExpectedContent{size, digest.finish()};
    }
  }
  if (r != ARCHIVE_EOF) {
    return fail("the update is not a bundle archive: " + archive_error_text(in.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail("cannot unpack the update: " + archive_error_text(out.get()));
  }
  for (const auto& [file, expected] : files) {
    if (auto same = check_unpacked_file(file, expected, digest); !same) {
      return fail("cannot unpack the update: " + same.error());
    }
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

// The version a bundle states in its marker file: the line "version=X.Y.Z".
Result<SemVer> bundle_version(const fs::path& bundle) {
  std::ifstream marker(bundle / kBundleMarker);
  std::string line;
  while (std::getline(marker, line)) {
    if (!line.starts_with(kBundleVersionKey)) continue;
    auto version = parse_semver(std::string_view(line).substr(kBundleVersionKey.size()));
    if (!version) return fail("the update's bundle version is " + version.error());
    return version;
  }
  return fail("the update archive does not say its version (no " + std::string(kBundleVersionKey) +
              " line in " + std::string(kBundleMarker) + ")");
}

// Downgrades stay off: the version inside the signed archive decides, not the manifest's.
Status check_newer(const fs::path& fresh, const SemVer& running) {
  auto version = bundle_version(fresh);
  if (!version) return fail(version.error());
  if (compare_precedence(*version, running) != std::strong_ordering::greater) {
    return fail("the update archive holds version " + version->to_string() +
                ", which is not newer than the running " + running.to_string());
  }
  return {};
}

Status replace_folder(const fs::path& update, const fs::path& bundle, const SemVer& running) {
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
  auto lock = StagingLock::try_take(name);
  std::error_code error;
  const fs::path root = fs::canonical(name, error);
  if (error) return fail("cannot read " + name + ": " + error.message());
  if (auto unpacked = extract_archive(update, root); !unpacked) return unpacked;
  auto fresh = unpacked_bundle(root);
  if (!fresh) return fail(fresh.error());
  if (auto newer = check_newer(*fresh, running); !newer) return newer;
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

  Result<AfterInstall> install(const fs::path& verified_update, const SemVer& running) override {
    auto bundle = bundle_ ? Result<BundleLocation>(*bundle_) : locate_running_bundle();
    if (!bundle) return fail(bundle.error());
    remove_staging_leftovers(bundle->path);
    Status replaced = bundle->kind == BundleLocation::Kind::AppImage
                          ? replace_appimage(verified_update, bundle->path)
                          : replace_folder(verified_update, bundle->path, running);
    if (!replaced) return fail(replaced.error());
    return AfterInstall::Restart;
  }

  void remove_leftovers() override {
    auto bundle = bundle_ ? Result<BundleLocation>(*bundle_) : locate_running_bundle();
    if (bundle) remove_staging_leftovers(bundle->path);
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

std::unique_ptr<Installer> make_platform_installer(const UpdaterSettings&) {
  return make_bundle_installer();
}

}  // namespace veltra::updater
