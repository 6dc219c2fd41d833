/*
 * Supplies what the updater tests run against: temporary folders, files and archives, a small
 * mountable disk, minisign key pairs and signatures, and an HTTPS update site. The site ties these
 * together: its constructor makes the keys and starts the server, publishing signs a file and adds
 * a route for it, and the settings point an updater at the result. Keys and signatures come from
 * the minisign program, or from libsodium on Windows. Routes and the request hook are shared with
 * the server's handler under one mutex.
 */
#include "updater/fixtures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/temp_path.hpp"
#include "updater/installer.hpp"

namespace veltra::updater::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  path_ = veltra::testing::unique_temp_path("veltra-updater-test");
  fs::create_directory(path_);  // a new name: it throws when it exists
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the whole test program.
  fs::remove_all(path_, ignored);
}

// ASSERT_EQ only returns from this function, which is why it returns void. The test is marked as
// failed, but the caller carries on, so code after a call may still run without the tool's output.
void run_tool(const std::string& program, const std::vector<std::string>& args) {
  veltra::testing::ChildProcess tool(program, args);
  tool.close_stdin();
  // Drain standard output so a chatty tool never blocks on a full pipe.
  while (tool.read_line(std::chrono::seconds(30))) {
  }
  auto status = tool.wait(std::chrono::seconds(30));
  ASSERT_EQ(status, 0) << program << " failed: " << tool.stderr_text();
}

void write_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened reads as an empty string, not an error. Tests rely on this when
// they poll a marker that may be absent for a moment, and it means a missing file and an empty one
// look alike here.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string base64(const std::string& bytes) {
  // The encoded length counts the terminating NUL, so the text is cut at it afterwards. Three
  // bytes need 5 characters of room and leave 4; no bytes need 1 and leave an empty string.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.find('\0'));
  return text;
}

#ifndef _WIN32
std::string bundle_marker(const std::string& version) {
  return std::string(kBundleVersionKey) + version + "\n";
}
#endif

// Python's tarfile writes headers straight from the JSON, so an archive can hold device nodes,
// links or odd names without their existing on disk. Entries keep their array order. "data" is
// text and "random" a byte count, which keeps large contents off the command line; a file with
// neither is empty, and other types carry no content.
void make_tar(const fs::path& archive, const Json& entries) {
  run_tool(
      "/usr/bin/python3",
      {"-c",
       "import io, json, os, sys, tarfile\n"
       "kinds = {'file': tarfile.REGTYPE, 'dir': tarfile.DIRTYPE, 'symlink': tarfile.SYMTYPE,\n"
       "         'hardlink': tarfile.LNKTYPE, 'chr': tarfile.CHRTYPE, 'blk': tarfile.BLKTYPE,\n"
       "         'fifo': tarfile.FIFOTYPE}\n"
       "mode = 'w:gz' if sys.argv[1].endswith('.gz') else 'w'\n"
       "with tarfile.open(sys.argv[1], mode, format=tarfile.GNU_FORMAT) as t:\n"
       "  for e in json.loads(sys.argv[2]):\n"
       "    info = tarfile.TarInfo(e['name']); info.type = kinds[e['type']]\n"
       "    info.mode = e.get('mode', 0o755 if e['type'] == 'dir' else 0o644)\n"
       "    info.linkname = e.get('link', '')\n"
       "    info.devmajor = e.get('major', 0); info.devminor = e.get('minor', 0)\n"
       "    data = e['data'].encode() if 'data' in e else os.urandom(e.get('random', 0))\n"
       "    if info.type == tarfile.REGTYPE:\n"
       "      info.size = len(data); t.addfile(info, io.BytesIO(data))\n"
       "    else:\n"
       "      t.addfile(info)\n",
       archive.string(), entries.dump()});
}

#ifndef _WIN32
// A failed mount does not throw: the reason goes into `error`, so a test can skip or carry on. The
// folder is created first and stays usable as an ordinary one when nothing was mounted.
SmallDisk::SmallDisk(const fs::path& where, const std::string& options) : path(where) {
  fs::create_directories(path);
  if (::geteuid() != 0) {
    error = "needs root to mount a small tmpfs (CI runs as root)";
  } else if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // A lazy unmount succeeds even while something still holds a file open there. Declare the disk
  // after the TempFolder around it, so that it is unmounted before that folder is removed.
  if (mounted()) ::umount2(path.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::used_bytes() const {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return 0;
  // Both counts are in units of f_frsize: 256 blocks with 250 free at 4096 bytes give 24576. A
  // failed statvfs gives 0, the same as an empty disk.
  return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
}
#endif

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting lets tests compare against a fixed list. Hidden
  // names are included, which is how leftover staging folders show up.
  std::ranges::sort(names);
  return names;
}

#ifndef _WIN32
MinisignKey make_minisign_key(const fs::path& folder, const std::string& name) {
  MinisignKey key;
  key.public_file = folder / (name + ".pub");
  key.secret_file = folder / (name + ".key");
  // -W makes a key without a password, so neither this call nor later signing has to prompt for
  // one.
  run_tool("/usr/bin/minisign",
           {"-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  key.public_text = read_file(key.public_file);
  key.setting = base64(key.public_text);
  const std::string first_line = key.public_text.substr(0, key.public_text.find('\n'));
  // The key number is the last word of the first line: "... public key 1A2B" gives "1A2B".
  key.id = first_line.substr(first_line.rfind(' ') + 1);
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, SignatureKind kind,
                          const std::string& trusted_comment) {
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> args{"-S",           "-s", key.secret_file.string(), "-m",
                                file.string(),  "-x", signature.string(),       "-t",
                                trusted_comment};
  if (kind == SignatureKind::Legacy) args.push_back("-l");
  run_tool("/usr/bin/minisign", args);
  return read_file(signature);
}
#else
// A Windows test cannot start the Linux machine's minisign: the key pair and the signatures are
// made here with libsodium, in minisign's own formats (its key files and .minisig files: an
// algorithm, the key number, the Ed25519 key or signature, and a global signature over the
// signature and the trusted comment).
namespace {

std::string bytes_of(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

const unsigned char* data_of(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::string ed25519_sign(const std::string& secret, const std::string& message) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, data_of(message), message.size(), data_of(secret));
  return bytes_of(signature, sizeof signature);
}

// The key number as minisign prints it: a little-endian 64-bit number in upper-case hex, with
// no leading zeros (one key in sixteen has some).
std::string printed_key_number(const std::string& number) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte = number.rbegin(); byte != number.rend(); ++byte) {
    const auto value = static_cast<unsigned char>(*byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 0xf];
  }
  // The bytes 34 12 followed by six zeros become "0000000000001234" and then "1234". The min keeps
  // one digit when all of them are zero.
  text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
  return text;
}

}  // namespace

MinisignKey make_minisign_key(const fs::path& folder, const std::string& name) {
  // sodium_init returns 1 when it has already run, so a second key is no error; only a negative
  // result is.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  unsigned char number[8];
  randombytes_buf(number, sizeof number);

  MinisignKey key;
  key.public_file = folder / (name + ".pub");
  key.key_number = bytes_of(number, sizeof number);
  // The secret stays in memory and secret_file is left unset, so signing on this platform must use
  // `secret`.
  key.secret = bytes_of(secret_key, sizeof secret_key);
  key.id = printed_key_number(key.key_number);
  key.public_text = "untrusted comment: minisign public key " + key.id + "\n" +
                    base64("Ed" + key.key_number + bytes_of(public_key, sizeof public_key)) + "\n";
  write_file(key.public_file, key.public_text);
  key.setting = base64(key.public_text);
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, SignatureKind kind,
                          const std::string& trusted_comment) {
  std::string signed_part = read_file(file);
  std::string algorithm = "Ed";
  // The prehashed kind signs the 64-byte BLAKE2b digest of the file instead of its contents, and
  // the two letters tell a verifier which was done. They must change together.
  if (kind == SignatureKind::Prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data_of(signed_part), signed_part.size(), nullptr, 0);
    signed_part = bytes_of(digest, sizeof digest);
    algorithm = "ED";
  }
  const std::string signature = ed25519_sign(key.secret, signed_part);
  // This covers the raw 64 signature bytes, without algorithm or key number, followed by the
  // comment without its newline. Changing the trusted comment later therefore breaks this
  // signature but not the first one.
  const std::string global = ed25519_sign(key.secret, signature + trusted_comment);
  const std::string text = "untrusted comment: signature from minisign secret key\n" +
                           base64(algorithm + key.key_number + signature) + "\n" +
                           "trusted comment: " + trusted_comment + "\n" + base64(global) + "\n";
  write_file(file.string() + ".minisig", text);
  return text;
}
#endif

using veltra::testing::HttpRequest;
using veltra::testing::HttpResponse;
using veltra::testing::HttpTestServer;
using veltra::testing::TlsIdentity;

UpdateSite::UpdateSite() {
  key = make_minisign_key(folder.path(), "update");
  other_key = make_minisign_key(folder.path(), "other");
  auto identity = TlsIdentity::self_signed();
  ca_file = folder / "ca.pem";
  write_file(ca_file, identity.certificate_pem);
  server_ = std::make_unique<HttpTestServer>(
      [this](const HttpRequest& request) {
        // The hook is copied under the lock and called outside it, so it may itself call route or
        // serve, which take the same mutex. The route is looked up afterwards, so what the hook
        // changes already applies to this request.
        std::function<void(const HttpRequest&)> hook;
        {
          std::lock_guard lock(mutex_);
          hook = before_answer_;
        }
        if (hook) hook(request);
        std::lock_guard lock(mutex_);
        auto found = routes_.find(request.target);
        if (found == routes_.end()) return HttpResponse::status(404, "Not Found", "no such file");
        return found->second;
      },
      identity);
}

void UpdateSite::route(const std::string& path, HttpResponse response) {
  std::lock_guard lock(mutex_);
  // A later response for the same path replaces the earlier one, so a test can change what the
  // site serves between requests.
  routes_[path] = std::move(response);
}

void UpdateSite::before_answer(std::function<void(const HttpRequest&)> hook) {
  std::lock_guard lock(mutex_);
  before_answer_ = std::move(hook);
}

// The test server answers one request per connection, and says so.
void UpdateSite::serve(const std::string& path, const std::string& body) {
  route(path, HttpResponse::status(200, "OK", body, {{"Connection", "close"}}));
}

void UpdateSite::redirect(const std::string& path, int status, const std::string& location) {
  route(path, HttpResponse::status(status, "Redirect", {},
                                   {{"Location", location}, {"Connection", "close"}}));
}

Json UpdateSite::publish_installer(const std::string& name, const std::string& content,
                                   SignatureKind kind, const MinisignKey* signer) {
  const auto file = folder / name;
  write_file(file, content);
  // Without a signer the site's own key is used, the one settings() names. Passing other_key gives
  // a well-formed signature from a key the updater was not given.
  const std::string signature = minisign_sign(signer ? *signer : key, file, kind);
  serve("/downloads/" + name, content);
  Json entry;
  entry["url"] = url("/downloads/" + name);
  // The entry holds the whole .minisig text, comments included, encoded once more as base64, just
  // as the public key setting holds the whole key file.
  entry["signature"] = base64(signature);
  return entry;
}

// Only builds the document; the caller serves its dump at kManifestPath. `platforms` maps a
// platform name to an entry from publish_installer.
Json UpdateSite::manifest(const std::string& version, Json platforms) {
  Json document;
  document["version"] = version;
  document["notes"] = "Fixes and improvements";
  document["pub_date"] = "2026-12-01T10:00:00Z";
  document["platforms"] = std::move(platforms);
  return document;
}

UpdaterSettings UpdateSite::settings(const std::filesystem::path& download_root) const {
  UpdaterSettings settings;
  settings.endpoint = url(kManifestPath);
  settings.pubkey = key.setting;
  settings.current_version = "1.0.0";
  settings.platform = "linux-x86_64";
  // The self-signed certificate acts as its own CA. The file lies in the site's folder, so these
  // settings work only while the site exists.
  settings.https.ca_file = ca_file;
  settings.download_root = download_root;
  return settings;
}

}  // namespace veltra::updater::testing
