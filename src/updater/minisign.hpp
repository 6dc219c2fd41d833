#pragma once
// Minisign public keys and detached signatures, verified with libsodium.
//
// Public key file:  "untrusted comment: …" line, then Base64 of "Ed" ‖ key id (8) ‖ key (32).
// Signature file:   "untrusted comment: …" line, then Base64 of algorithm (2) ‖ key id (8) ‖
//                   signature (64), then "trusted comment: …" line, then Base64 of the global
//                   signature (64) over signature ‖ trusted comment.
// Algorithm "ED" signs the BLAKE2b-512 hash of the file, legacy "Ed" signs the file itself.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltra::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  enum class Algorithm { Legacy, Prehashed };
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// `bytes` random bytes from libsodium's generator as lower-case hex, for names nobody can guess;
// fails only when the library cannot start.
Result<std::string> random_hex(std::size_t bytes);

// The key id as minisign prints it: upper-case hex, e.g. "1F7A1EE5F5CBB75".
std::string describe_key_id(const KeyId& id);

Result<std::string> decode_base64(std::string_view text);

// The text of a public key file.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The Base64 text of a public key file, as the updater's `pubkey` setting carries it.
Result<MinisignPublicKey> decode_public_key_setting(std::string_view base64);

// The text of a .minisig file.
Result<MinisignSignature> parse_signature_file(std::string_view text);
// The `signature` of an update manifest: the Base64 text of a .minisig file, or that file's
// text itself.
Result<MinisignSignature> decode_signature_field(std::string_view text);

// Checks the key id, the signature over the file's content and the global signature over the
// signature and the trusted comment. The untrusted comment takes no part.
Status verify_file(const std::filesystem::path& file, const MinisignSignature& signature,
                   const MinisignPublicKey& key);

}  // namespace veltra::updater
