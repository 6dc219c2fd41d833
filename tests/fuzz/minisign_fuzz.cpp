// Minisign public keys and signatures. Input: text read as every kind of key and signature
// text; when it holds a NUL, the part before it is also read as a public key file and the part
// after as a manifest's signature field, and a pair that parses is verified against a file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veltra::updater;

// The signed file the seeds were made for; created once per process, removed at exit.
const fs::path& signed_file() {
  // Never destroyed, so that the removal at exit still finds it.
  static const fs::path* const path = [] {
    auto* file = new fs::path(fs::temp_directory_path() /
                              ("veltra-fuzz-minisign-" + std::to_string(::getpid())));
    std::ofstream(*file, std::ios::binary) << "veltra fuzz payload\n";
    std::atexit([] { fs::remove(signed_file()); });
    return file;
  }();
  return *path;
}

void check_key(const veltra::Result<MinisignPublicKey>& key) {
  if (key) (void)describe_key_id(key->key_id);
}

void check_signature(const veltra::Result<MinisignSignature>& signature) {
  if (!signature) return;
  FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos,
             signature->trusted_comment);
  (void)describe_key_id(signature->key_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltra::fuzz::as_text(data, size);
  const auto decoded = decode_base64(text);
  if (decoded) FUZZ_CHECK(decoded->size() <= text.size() * 3 / 4, "Base64 shrinks by a quarter");
  check_key(parse_public_key_file(text));
  check_key(decode_public_key_setting(text));
  check_signature(parse_signature_file(text));
  check_signature(decode_signature_field(text));

  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return 0;
  const auto key = parse_public_key_file(text.substr(0, nul));
  const auto signature = decode_signature_field(text.substr(nul + 1));
  if (!key || !signature) return 0;
  const auto verified = verify_file(signed_file(), *signature, *key);
  if (!verified) FUZZ_CHECK(!verified.error().empty(), "a refusal says why");
  return 0;
}
