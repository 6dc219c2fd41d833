/*
 * Reads minisign public keys and signatures and checks an update file against them with libsodium.
 * Text is split into lines, the Base64 lines are decoded into arrays of fixed size, and those are
 * cut into algorithm, key id and payload. verify_file then takes the parsed key and signature and
 * passes only if the key ids agree, the file's signature holds and the signed trusted comment
 * holds. libsodium has to be initialised first, so the functions that open a path into it call
 * ensure_sodium themselves.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace veltra::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The space is part of this prefix because the text after it is signed byte for byte; a space left
// in front would make the global signature fail.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kChunkSize = 64 * 1024;

Status ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it only fails when no entropy source exists.
  if (sodium_init() < 0) return fail("the cryptography library could not start");
  return {};
}

// The lines of a small text file, without line ends; trailing empty lines are dropped.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. For example, "a\r\nb\n\n" is
  // split into "a", "b" and an empty line, and the loop at the end drops the empty one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

// Decodes a Base64 line that must hold exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view line) {
  auto bytes = decode_base64(line);
  // The size is checked before the copy, which would otherwise read past a shorter result.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

// Copies M bytes starting at offset. Nothing checks the range, so offset + M must not exceed N;
// the callers' largest cuts end exactly there, at 10 + 32 = 42 and 10 + 64 = 74.
template <std::size_t N, std::size_t M>
std::array<std::uint8_t, M> slice(const std::array<std::uint8_t, N>& bytes, std::size_t offset) {
  std::array<std::uint8_t, M> out{};
  std::memcpy(out.data(), bytes.data() + offset, M);
  return out;
}

bool verify_detached(const std::array<std::uint8_t, 64>& signature, const unsigned char* message,
                     std::size_t size, const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.key.data()) == 0;
}

// Hashes the file chunk by chunk, so memory use stays at one chunk whatever the file's size. The
// hash is unkeyed and 64 bytes long, the form a prehashed signature covers.
Result<std::array<std::uint8_t, 64>> blake2b_of_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<char> chunk(kChunkSize);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and ends the loop, so gcount, not the chunk size, says
    // how many bytes are real.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  // Reaching the end of the file also sets the fail state; only bad marks a real read error.
  if (in.bad()) return fail("cannot read " + file.string());
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// Holds the whole file in memory, because a legacy signature covers the content itself and the
// verify call wants the message in one piece.
Result<std::vector<unsigned char>> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read " + file.string());
  std::vector<unsigned char> bytes;
  std::vector<char> chunk(kChunkSize);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
  }
  if (in.bad()) return fail("cannot read " + file.string());
  return bytes;
}

Status verify_content(const std::filesystem::path& file, const MinisignSignature& signature,
                      const MinisignPublicKey& key) {
  bool valid = false;
  // The algorithm named in the signature decides what was signed: the 64-byte hash or the raw
  // content.
  if (signature.algorithm == MinisignSignature::Algorithm::Prehashed) {
    auto hash = blake2b_of_file(file);
    if (!hash) return fail(hash.error());
    valid = verify_detached(signature.signature, hash->data(), hash->size(), key);
  } else {
    auto content = read_file(file);
    if (!content) return fail(content.error());
    valid = verify_detached(signature.signature, content->data(), content->size(), key);
  }
  if (!valid) return fail("the signature does not match the file");
  return {};
}

}  // namespace

Result<std::string> random_hex(std::size_t bytes) {
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a terminating zero, hence the extra character that pop_back
  // removes: 2 bytes need a buffer of 5 and give 4 digits.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

std::string describe_key_id(const KeyId& id) {
  // minisign shows the id as a little-endian 64-bit number in hex, without leading zeros.
  std::uint64_t number = 0;
  // Starting from the last byte makes the first one the lowest: an id of 01 02 followed by six
  // zero bytes gives 0x0201, shown as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it)
    number = (number << 8) | *it;
  // Sixteen hex digits for 64 bits, plus the terminator.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(number));
  return digits;
}

Result<std::string> decode_base64(std::string_view text) {
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());
  // Every 4 characters give at most 3 bytes, and the extra 3 cover a remainder: 56 characters get
  // room for 45 bytes, enough for a 42-byte key line. The resize below trims the rest.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, and the decoder stops at the first foreign one and
  // reports where. Without the comparison of end, text with something after valid Base64, even a
  // line break, would be accepted in part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not valid Base64");
  }
  bytes.resize(size);
  return bytes;
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  auto lines = text_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("invalid public key: expected a comment line and a key line");
  }
  auto bytes = decode_fixed<42>(lines[1]);
  if (!bytes) return fail("invalid public key: the key line is not Base64 of 42 bytes");
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("invalid public key: unsupported algorithm");
  }
  MinisignPublicKey key;
  key.key_id = slice<42, 8>(*bytes, 2);
  key.key = slice<42, 32>(*bytes, 10);
  return key;
}

// The setting is a whole key file encoded once more, so Base64 is undone twice: the outer layer
// here, the key line in parse_public_key_file.
Result<MinisignPublicKey> decode_public_key_setting(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return fail("invalid public key: " + text.error());
  return parse_public_key_file(*text);
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  auto lines = text_lines(text);
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("invalid signature: not a minisign signature file");
  }
  if (lines.size() < 4) return fail("invalid signature: the signature file is incomplete");
  if (lines.size() > 4) return fail("invalid signature: unexpected text after the signature");
  auto signature_line = decode_fixed<74>(lines[1]);
  if (!signature_line) {
    return fail("invalid signature: the signature line is not Base64 of 74 bytes");
  }
  MinisignSignature signature;
  // This view borrows from signature_line, so it is good only while that array lives.
  const std::string_view algorithm(reinterpret_cast<const char*>(signature_line->data()), 2);
  if (algorithm == "ED") {
    signature.algorithm = MinisignSignature::Algorithm::Prehashed;
  } else if (algorithm == "Ed") {
    signature.algorithm = MinisignSignature::Algorithm::Legacy;
  } else {
    return fail("invalid signature: unsupported algorithm");
  }
  signature.key_id = slice<74, 8>(*signature_line, 2);
  signature.signature = slice<74, 64>(*signature_line, 10);
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return fail("invalid signature: the trusted comment is missing");
  }
  // Copied into a string because the lines are views into text, which may be a local buffer, as in
  // decode_signature_field.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_fixed<64>(lines[3]);
  if (!global) return fail("invalid signature: the global signature is not Base64 of 64 bytes");
  signature.global_signature = *global;
  return signature;
}

// Accepts the signature file as plain text or as Base64 of it. The two cannot be confused: the
// prefix contains a space and a colon, which Base64 does not use.
Result<MinisignSignature> decode_signature_field(std::string_view text) {
  if (text.starts_with(kUntrustedPrefix)) return parse_signature_file(text);
  auto decoded = decode_base64(text);
  if (!decoded) return fail("invalid signature: " + decoded.error());
  return parse_signature_file(*decoded);
}

Status verify_file(const std::filesystem::path& file, const MinisignSignature& signature,
                   const MinisignPublicKey& key) {
  if (auto ready = ensure_sodium(); !ready) return ready;
  // Compared before the file is read, so a signature from another key is reported with both ids
  // instead of as a mismatch with the file.
  if (signature.key_id != key.key_id) {
    return fail("the signature was made with key " + describe_key_id(signature.key_id) +
                ", not with the update key " + describe_key_id(key.key_id));
  }
  if (auto content = verify_content(file, signature, key); !content) return content;
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, so a 20-character comment makes an 84-byte message. This ties the comment to this one
  // signature: altering it or moving it to another signature makes the check fail.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!verify_detached(signature.global_signature, global_message.data(), global_message.size(),
                       key)) {
    return fail("the trusted comment is not signed by the update key");
  }
  return {};
}

}  // namespace veltra::updater
