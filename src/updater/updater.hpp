#pragma once
// The updater's work, independent of how it is called: check the manifest, download and verify
// an installer. Every error text names the step that failed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/json.hpp"
#include "updater/https_client.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"
#include "updater/settings.hpp"

namespace veltra::updater {

inline constexpr std::uint64_t kManifestMaxBytes = 1 << 20;
inline constexpr std::uint64_t kInstallerMaxBytes = std::uint64_t{1} << 30;

struct AvailableUpdate {
  std::string version;  // as the manifest wrote it
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;

  // What the page sees: {version, current_version, notes, pub_date}.
  Json describe() const;
};

// A downloaded installer whose signature verified. It lives alone in a private folder, which
// goes when this object goes.
class VerifiedDownload {
 public:
  // Takes the folder's lock (Linux): the clean-up of old downloads passes it by while this lives.
  VerifiedDownload(std::filesystem::path folder, std::filesystem::path file,
                   MinisignSignature signature);
  ~VerifiedDownload();
  VerifiedDownload(const VerifiedDownload&) = delete;
  VerifiedDownload& operator=(const VerifiedDownload&) = delete;

  const std::filesystem::path& file() const { return file_; }
  const MinisignSignature& signature() const { return signature_; }
  // Leaves the file in place when this object goes: an installer that is still running needs it.
  void keep() { folder_.clear(); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  MinisignSignature signature_;
  int lock_fd_ = -1;
};

// Removes the download folders ("veltra-update-…") in `root` (empty: the temp folder) that
// earlier runs left: only this user's, not one a live download holds, never through a symbolic
// link. Not on Windows, whose installer reads its file after the application has exited.
void remove_leftover_downloads(const std::filesystem::path& root);

class Updater {
 public:
  // Refuses settings that cannot work: an endpoint that is not https, a running version that is
  // not semantic, a key that is not a minisign public key. An empty key is accepted, and every
  // operation then answers that updates are disabled.
  static Result<Updater> create(UpdaterSettings settings);

  // The update the manifest offers, or nullopt when its version is not newer than ours. A stop
  // request ends the fetch at once ("fetch update manifest: cancelled: …").
  Result<std::optional<AvailableUpdate>> check(std::stop_token stop = {}) const;

  // Downloads the installer into a private folder and verifies its signature. A file that does
  // not verify is deleted, and so is the partial file of a download that a stop request ends
  // ("download update: cancelled: the application is closing").
  Result<std::unique_ptr<VerifiedDownload>> download(const AvailableUpdate& update,
                                                     const ProgressCallback& progress,
                                                     std::stop_token stop = {}) const;

  // Verifies a download once more, right before it is installed.
  Status verify_again(const VerifiedDownload& download) const;

  // Fails with the package manager's text (self_update_allowed) for a copy it owns, and with
  // "updates are disabled: …" when the build carries no key.
  Status enabled() const;

  const UpdaterSettings& settings() const { return settings_; }
  const SemVer& current_version() const { return current_; }

 private:
  Updater(UpdaterSettings settings, SemVer current, std::optional<MinisignPublicKey> key)
      : settings_(std::move(settings)),
        current_(std::move(current)),
        key_(std::move(key)),
        client_(settings_.https) {}

  UpdaterSettings settings_;
  SemVer current_;
  std::optional<MinisignPublicKey> key_;
  HttpsClient client_;
};

// The last path segment of an https URL, reduced to safe file-name characters
// ("update" when nothing usable is left).
std::string download_file_name(std::string_view url);

}  // namespace veltra::updater
