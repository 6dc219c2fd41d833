/*
 * Finds, downloads and verifies updates, and manages the folders the downloads live in.
 * Updater::create validates the settings once; check then turns the manifest into an offer, and
 * download takes that offer to a verified file in a fresh private folder. The folder belongs to a
 * VerifiedDownload, which deletes it on destruction. Outside Windows that object also holds a lock
 * on the folder, by which remove_leftover_downloads tells a live download from an abandoned one.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <cctype>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "updater/installer.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace veltra::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDisabledText = "updates are disabled: this build carries no update key";
constexpr std::string_view kDownloadPrefix = "veltra-update-";
// Shared by the code that makes folder names and the code that recognises them, so the clean-up
// matches exactly what was created.
constexpr std::size_t kDownloadNameHexDigits = 16;

Result<fs::path> download_base(const fs::path& root) {
  std::error_code error;
  fs::path base = root.empty() ? fs::temp_directory_path(error) : root;
  if (error) return fail("no folder for downloads: " + error.message());
  return base;
}

// A new folder that only this user can enter, with an unguessable name.
Result<fs::path> make_private_folder(const fs::path& root) {
  // Each byte becomes two hex digits, so 8 bytes give the 16 digits of the name.
  auto name = random_hex(kDownloadNameHexDigits / 2);
  if (!name) return fail(name.error());
  auto base = download_base(root);
  if (!base) return fail(base.error());
  std::error_code error;
  fs::path folder = *base / (std::string(kDownloadPrefix) + *name);
  // create_directory returns false without an error when the folder exists, so a folder somebody
  // else made is refused rather than reused.
  if (!fs::create_directory(folder, error)) {
    return fail("cannot create " + folder.string() + ": " +
                (error ? error.message() : "it exists already"));
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  return folder;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Absent notes or dates appear as null, so the four keys are present in every answer. The url and
// signature are left out of it.
Json AvailableUpdate::describe() const {
  Json info;
  info["version"] = version;
  info["current_version"] = current_version;
  info["notes"] = optional_text(notes);
  info["pub_date"] = optional_text(pub_date);
  return info;
}

#ifndef _WIN32
namespace {

// An exclusive lock on a folder, or -1 when another holds it or it is no real folder.
int lock_folder(const fs::path& folder) {
  // O_NOFOLLOW refuses a symbolic link put in the folder's place. O_CLOEXEC keeps the descriptor
  // out of programs started later, which would otherwise go on holding the lock after this process
  // closed it.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Demands the prefix and exactly 16 hex digits, because a match makes the folder a candidate for
// deletion: "veltra-update-notes" is left alone.
bool is_download_folder_name(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix)) return false;
  name.remove_prefix(kDownloadPrefix.size());
  return name.size() == kDownloadNameHexDigits && std::ranges::all_of(name, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

// The lock is taken from the member folder_, as the parameter has been moved from by then. This
// needs folder_ to be declared before lock_fd_, since members are initialised in declaration
// order.
VerifiedDownload::VerifiedDownload(fs::path folder, fs::path file, MinisignSignature signature)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      signature_(std::move(signature)),
      lock_fd_(lock_folder(folder_)) {}

// The folder is removed before the lock is released, so a clean-up running meanwhile passes it by.
// After keep() folder_ is empty and only the lock is released.
VerifiedDownload::~VerifiedDownload() {
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void remove_leftover_downloads(const fs::path& root) {
  auto base = download_base(root);
  if (!base) return;
  std::error_code error;
  // If the base cannot be opened, the iterator starts at its end and nothing is cleaned.
  for (const auto& entry : fs::directory_iterator(*base, error)) {
    const fs::path folder = entry.path();
    if (!is_download_folder_name(folder.filename().string())) continue;
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder is not taken for a folder.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // flock belongs to the open descriptor, so this also fails for a folder that a
    // VerifiedDownload in this same process holds, and its file survives.
    const int lock = lock_folder(folder);
    if (lock < 0) continue;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ::close(lock);
  }
}
#else
VerifiedDownload::VerifiedDownload(fs::path folder, fs::path file, MinisignSignature signature)
    : folder_(std::move(folder)), file_(std::move(file)), signature_(std::move(signature)) {}

VerifiedDownload::~VerifiedDownload() {
  // Empty after keep(), which leaves the file to the running installer.
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void remove_leftover_downloads(const fs::path& /*root*/) {}
#endif

// Drops the query and fragment first, so a '/' inside them cannot pass for the last separator.
// Then "files/My%20App.exe?t=1" becomes "My20App.exe". Text without any '/' is used whole, because
// npos + 1 wraps to 0.
std::string download_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view last = url.substr(url.find_last_of('/') + 1);
  std::string name;
  for (char c : last) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (safe) name.push_back(c);
  }
  // Names such as "." and ".." would point at the download folder itself or its parent.
  if (name.empty() || std::ranges::all_of(name, [](char c) { return c == '.'; })) {
    return "update";
  }
  return name;
}

Result<Updater> Updater::create(UpdaterSettings settings) {
  if (!settings.endpoint.starts_with("https://")) {
    return fail("the update endpoint is not an https URL: " + settings.endpoint);
  }
  auto current = parse_semver(settings.current_version);
  // The parser's error completes the sentence: "the running version is not a semantic version: …".
  if (!current) return fail("the running version is " + current.error());
  std::optional<MinisignPublicKey> key;
  if (!settings.pubkey.empty()) {
    auto parsed = decode_public_key_setting(settings.pubkey);
    if (!parsed) return fail("the update key is an " + parsed.error());
    key = *parsed;
  }
  return Updater(std::move(settings), std::move(*current), std::move(key));
}

Status Updater::enabled() const {
  // A package manager's copy says so even without a key: that is the text its user can act on.
  if (auto allowed = self_update_allowed(); !allowed) return allowed;
  if (!key_) return fail(kDisabledText);
  return {};
}

Result<std::optional<AvailableUpdate>> Updater::check(std::stop_token stop) const {
  if (auto on = enabled(); !on) return fail(on.error());
  auto body = client_.fetch(settings_.endpoint, kManifestMaxBytes, std::move(stop));
  if (!body) return fail("fetch update manifest: " + body.error());
  auto manifest = parse_manifest(*body, settings_.platform);
  if (!manifest) return fail(manifest.error());
  // Only a newer version is offered: an equal or older one would be a downgrade.
  if (compare_precedence(manifest->version, current_) != std::strong_ordering::greater) {
    // An empty optional inside a successful result means there is nothing newer; failures travel
    // as errors.
    return std::optional<AvailableUpdate>();
  }
  return std::optional<AvailableUpdate>(
      AvailableUpdate{manifest->version_text, settings_.current_version, manifest->notes,
                      manifest->pub_date, manifest->url, manifest->signature});
}

Result<std::unique_ptr<VerifiedDownload>> Updater::download(const AvailableUpdate& update,
                                                            const ProgressCallback& progress,
                                                            std::stop_token stop) const {
  if (auto on = enabled(); !on) return fail(on.error());
  // Decoded before anything is created or fetched, so a malformed signature costs no download.
  auto signature = decode_signature_field(update.signature);
  if (!signature) return fail("update rejected: " + signature.error());
  auto folder = make_private_folder(settings_.download_root);
  if (!folder) return fail("download update: " + folder.error());
  // From here on the folder belongs to the download: a failure removes it with the file.
  auto download = std::make_unique<VerifiedDownload>(
      *folder, *folder / download_file_name(update.url), std::move(*signature));
  if (auto fetched = client_.download(update.url, download->file(), kInstallerMaxBytes, progress,
                                      std::move(stop));
      !fetched) {
    return fail("download update: " + fetched.error());
  }
  // On failure the early return destroys the download object, and the rejected file goes with its
  // folder.
  if (auto verified = verify_again(*download); !verified) return fail(verified.error());
  return download;
}

Status Updater::verify_again(const VerifiedDownload& download) const {
  // enabled() fails without a key, which is what makes dereferencing key_ below valid.
  if (auto on = enabled(); !on) return on;
  if (auto verified = verify_file(download.file(), download.signature(), *key_); !verified) {
    return fail("update rejected: " + verified.error());
  }
  return {};
}

}  // namespace veltra::updater
