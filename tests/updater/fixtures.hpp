#pragma once
// Shared set-up of the updater tests: temporary folders, keys and signatures made by the real
// minisign tool, and small file helpers.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/http/http_test_server.hpp"
#include "updater/settings.hpp"

namespace veltra::updater::testing {

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program to completion; the test fails with its error output if it does not exit 0.
void run_tool(const std::string& program, const std::vector<std::string>& args);

void write_file(const std::filesystem::path& file, const std::string& content);
std::string read_file(const std::filesystem::path& file);
std::string base64(const std::string& bytes);
#ifndef _WIN32  // the Linux bundle installer's
// The bundle marker's text for a bundle of `version` ("version=1.1.0").
std::string bundle_marker(const std::string& version);
#endif
// Writes a tar archive (gzip'd when the name ends in ".gz") entry by entry, in this order, the
// way a hostile archive can: each entry is {"name", "type", …} with type "file" ("data", or
// "random": that many incompressible bytes), "dir", "symlink"/"hardlink" ("link": the target),
// "chr"/"blk" ("major", "minor") or "fifo", and optionally "mode".
void make_tar(const std::filesystem::path& archive, const Json& entries);

#ifndef _WIN32
// A tmpfs mounted on a new folder for a test, unmounted at the end. Mounting needs root (CI runs
// as root): without it `error` says why, and the test skips.
class SmallDisk {
 public:
  // `options` as mount(8) takes them, e.g. "size=4m,nr_inodes=64".
  SmallDisk(const std::filesystem::path& where, const std::string& options);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return error.empty(); }
  // Bytes in use on it.
  std::uint64_t used_bytes() const;

  std::filesystem::path path;
  std::string error;
};
#endif

// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// A minisign key pair made with `minisign -G -W` (no password; on Windows, where that program
// cannot run, made with libsodium in minisign's formats). The secret key stays in the test's
// temporary folder (on Windows, in `secret`).
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
#ifdef _WIN32
  std::string secret;      // the Ed25519 secret key
  std::string key_number;  // the 8 bytes that name the key in its files
#endif
  std::string public_text;  // the public key file's text
  std::string setting;      // its Base64, as the updater's `pubkey` setting carries it
  std::string id;           // the key id as minisign prints it
};

MinisignKey make_minisign_key(const std::filesystem::path& folder, const std::string& name);

enum class SignatureKind { Prehashed, Legacy };

// The .minisig text that `minisign -S` writes for `file`.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          SignatureKind kind = SignatureKind::Prehashed,
                          const std::string& trusted_comment = "timestamp:1 file:update");

inline constexpr const char* kManifestPath = "/downloads/brisklane_latest.json";

// An update server on loopback: HTTPS with a certificate made for the test (trusted through
// `ca_file` only), a minisign key pair, and the documents the test publishes.
class UpdateSite {
 public:
  UpdateSite();

  // Answers `path` (the request target) with this response from now on; anything not routed
  // is a 404.
  void route(const std::string& path, veltra::testing::HttpResponse response);
  void serve(const std::string& path, const std::string& body);
  void redirect(const std::string& path, int status, const std::string& location);
  // Runs on the server's thread before each answer (empty: none).
  void before_answer(std::function<void(const veltra::testing::HttpRequest&)> hook);
  // By address; on Windows by name, as libcurl's Schannel side matches no address against a
  // certificate.
  std::string url(const std::string& path) const {
#ifdef _WIN32
    return server_->url_by_name(path);
#else
    return server_->url(path);
#endif
  }
  std::vector<veltra::testing::HttpRequest> requests() const { return server_->requests(); }

  // Publishes `content` at /downloads/<name> with a signature by `signer` (our key by default)
  // and returns the manifest platform entry for it.
  Json publish_installer(const std::string& name, const std::string& content,
                         SignatureKind kind = SignatureKind::Prehashed,
                         const MinisignKey* signer = nullptr);
  // A manifest offering `version` with these platform entries.
  static Json manifest(const std::string& version, Json platforms);

  // Settings that reach this site and trust its certificate and key.
  UpdaterSettings settings(const std::filesystem::path& download_root) const;

  TempFolder folder;
  MinisignKey key;
  MinisignKey other_key;
  std::filesystem::path ca_file;

 private:
  std::mutex mutex_;
  std::map<std::string, veltra::testing::HttpResponse> routes_;
  std::function<void(const veltra::testing::HttpRequest&)> before_answer_;
  std::unique_ptr<veltra::testing::HttpTestServer> server_;
};

}  // namespace veltra::updater::testing
