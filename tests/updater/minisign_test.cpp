// Signatures made by the real minisign tool, and what a verifier must refuse.
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "updater/fixtures.hpp"

namespace veltra::updater {
namespace {

using namespace testing;

// Splits at line feeds and keeps carriage returns. A final line feed adds no empty line: "a\nb\n"
// and "a\nb" both give two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Without a closing line feed the rest is the last line; `start` then moves past the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Ends every line with a line feed, the last one too, so `join_lines(lines_of(text))` gives back a
// text that ended with one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

// Rewrites the bytes of the signature line (algorithm ‖ key id ‖ signature).
std::string with_signature_bytes(const std::string& signature,
                                 const std::function<void(std::string&)>& change) {
  // The signature is the second line. Its 74 bytes are the algorithm at 0 and 1, the key id at 2
  // to 9 and the signature at 10 to 73; the offsets used in the cases below refer to this layout.
  // The text must be a well-formed signature, as the decoded value is used unchecked.
  auto lines = lines_of(signature);
  auto bytes = decode_base64(lines.at(1));
  change(*bytes);
  lines[1] = base64(*bytes);
  return join_lines(lines);
}

// Replaces one line and leaves the others as signed: 0 is the untrusted comment, 1 the signature,
// 2 the trusted comment, 3 the global signature. An index past the end throws.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  auto lines = lines_of(signature);
  lines.at(index) = line;
  return join_lines(lines);
}

class MinisignTest : public ::testing::Test {
 protected:
  // Keys, file and signatures are made once and shared by the whole suite. Tests must treat them
  // as read-only; altered signatures are built as copies and the altered installer is a separate
  // file.
  struct Material {
    TempFolder folder;
    MinisignKey ours;
    MinisignKey other;
    std::filesystem::path installer;
    std::string prehashed;  // by our key
    std::string legacy;     // by our key
    std::string by_other;   // prehashed, by the other key
  };

  static void SetUpTestSuite() {
    material_ = std::make_unique<Material>();
    Material& m = *material_;
    m.ours = make_minisign_key(m.folder.path(), "ours");
    m.other = make_minisign_key(m.folder.path(), "other");
    m.installer = m.folder / "installer.bin";
    write_file(m.installer, std::string(100000, 'x') + "the real installer");
    // The three signatures cover the same file, so `legacy` differs from this one in the form
    // alone and `by_other` in the key alone.
    m.prehashed = minisign_sign(m.ours, m.installer, SignatureKind::Prehashed);
    m.legacy = minisign_sign(m.ours, m.installer, SignatureKind::Legacy);
    m.by_other = minisign_sign(m.other, m.installer, SignatureKind::Prehashed);
  }
  // Releases the material while the test program is still running, not during static destruction
  // at exit.
  static void TearDownTestSuite() { material_.reset(); }

  static Material& m() { return *material_; }

  // Goes through the same decoding as a configured key. The result is used unchecked, so if
  // decoding breaks, the other tests fail with it; `ReadsTheKeySettingAsMinisignWroteIt` reports
  // the reason.
  static MinisignPublicKey our_key() { return *decode_public_key_setting(m().ours.setting); }

  // The verifier's verdict on a signature text for a file: "" when it is accepted.
  static std::string verdict(const std::string& signature_text, const std::filesystem::path& file) {
    // Parsing comes first, and its error is returned as it is. A test can thus tell a malformed
    // text ("invalid signature: …") from a well-formed one that fails against the key or the file.
    auto signature = parse_signature_file(signature_text);
    if (!signature) return signature.error();
    auto verified = verify_file(file, *signature, our_key());
    return verified ? "" : verified.error();
  }

  static std::unique_ptr<Material> material_;
};

std::unique_ptr<MinisignTest::Material> MinisignTest::material_;

TEST_F(MinisignTest, ReadsTheKeySettingAsMinisignWroteIt) {
  // The setting is the Base64 of the whole public key file: 152 characters.
  EXPECT_EQ(m().ours.setting.size(), 152u);
  auto key = decode_public_key_setting(m().ours.setting);
  ASSERT_TRUE(key) << key.error();
  // The id is compared in its printed form, the one that messages about a foreign key use.
  EXPECT_EQ(describe_key_id(key->key_id), m().ours.id);
  // Parsing the plain key file must give the same key bytes as the Base64 setting made from it.
  EXPECT_EQ(parse_public_key_file(m().ours.public_text)->key, key->key);
}

TEST_F(MinisignTest, RefusesKeysThatAreNotMinisignPublicKeys) {
  const auto key_line = lines_of(m().ours.public_text).at(1);
  // Each text fails at a different step. Cutting the key line to 40 characters leaves valid Base64
  // of 30 bytes, so the length is what fails. "Xy" and 40 more bytes make the full 42, so the
  // length passes and the algorithm is refused.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "invalid public key: expected a comment line and a key line"},
           {key_line + "\n", "invalid public key: expected a comment line and a key line"},
           {"untrusted comment: x\n" + key_line.substr(0, 40) + "\n",
            "invalid public key: the key line is not Base64 of 42 bytes"},
           {"untrusted comment: x\n" + base64("Xy" + std::string(40, 'k')) + "\n",
            "invalid public key: unsupported algorithm"},
       }) {
    auto key = parse_public_key_file(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), error);
  }
  EXPECT_EQ(decode_public_key_setting("not base64!").error(),
            "invalid public key: not valid Base64");
}

TEST_F(MinisignTest, AcceptsGoodSignaturesInBothForms) {
  for (const auto* signature : {&m().prehashed, &m().legacy}) {
    EXPECT_EQ(verdict(*signature, m().installer), "") << *signature;
  }
  // The form is read from the signature itself; the caller does not have to say which one it
  // expects.
  EXPECT_EQ(parse_signature_file(m().prehashed)->algorithm,
            MinisignSignature::Algorithm::Prehashed);
  EXPECT_EQ(parse_signature_file(m().legacy)->algorithm, MinisignSignature::Algorithm::Legacy);
  // The stored comment comes without its "trusted comment: " prefix.
  EXPECT_EQ(parse_signature_file(m().prehashed)->trusted_comment, "timestamp:1 file:update");
}

TEST_F(MinisignTest, TheManifestFieldMayBeBase64OrTheFileText) {
  // The same signature once encoded as a whole and once as plain text. "%%%" below is neither, and
  // is reported as bad Base64.
  for (const auto& field : {base64(m().prehashed), m().prehashed}) {
    auto signature = decode_signature_field(field);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(verify_file(m().installer, *signature, our_key()));
  }
  EXPECT_EQ(decode_signature_field("%%%").error(), "invalid signature: not valid Base64");
}

// The first line is covered by neither signature, so changing its text must not change the
// verdict.
TEST_F(MinisignTest, IgnoresTheUntrustedComment) {
  EXPECT_EQ(
      verdict(with_line(m().prehashed, 0, "untrusted comment: edited by anyone"), m().installer),
      "");
}

TEST_F(MinisignTest, RefusesATamperedInstaller) {
  const auto tampered = m().folder / "tampered.bin";
  // One added byte is enough. Both forms are tried because they take different ways: a legacy
  // signature covers the file content, a prehashed one its hash.
  write_file(tampered, read_file(m().installer) + "!");
  const std::string mismatch = "the signature does not match the file";
  EXPECT_EQ(verdict(m().prehashed, tampered), mismatch);
  EXPECT_EQ(verdict(m().legacy, tampered), mismatch);
}

TEST_F(MinisignTest, RefusesSignaturesThatDoNotComeFromOurKey) {
  const std::string foreign_key_id = "the signature was made with key " + m().other.id +
                                     ", not with the update key " + m().ours.id;
  // The eight key id bytes, taken from a real signature so that they can be planted into a foreign
  // one.
  const auto our_id_bytes = decode_base64(lines_of(m().prehashed).at(1))->substr(2, 8);
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  };
  // The key id is checked before the signature: a foreign signature is refused by its id, and with
  // our id copied in it still fails on the mathematics. Byte 5 lies in the id, byte 1 in the
  // algorithm, byte 40 in the signature. The last two cases leave the file signature valid and
  // break the global signature, which covers the trusted comment.
  const std::vector<Case> cases = {
      {"another key's signature", m().by_other, foreign_key_id},
      {"another key's signature claiming our key id",
       with_signature_bytes(m().by_other, [&](std::string& b) { b.replace(2, 8, our_id_bytes); }),
       "the signature does not match the file"},
      {"our signature with a wrong key id",
       with_signature_bytes(m().prehashed, [](std::string& b) { b[5] ^= 0x01; }),
       "the signature was made with key "},
      {"a prehashed signature relabelled as legacy",
       with_signature_bytes(m().prehashed, [](std::string& b) { b[1] = 'd'; }),
       "the signature does not match the file"},
      {"a flipped signature bit",
       with_signature_bytes(m().prehashed, [](std::string& b) { b[40] ^= 0x20; }),
       "the signature does not match the file"},
      {"an altered trusted comment",
       with_line(m().prehashed, 2, "trusted comment: timestamp:1 file:other"),
       "the trusted comment is not signed by the update key"},
      {"another key's global signature", with_line(m().prehashed, 3, lines_of(m().by_other).at(3)),
       "the trusted comment is not signed by the update key"},
  };
  for (const auto& c : cases) {
    // Compares beginnings, since the wrong key id case does not spell out the altered id.
    EXPECT_TRUE(verdict(c.signature, m().installer).starts_with(c.error))
        << c.name << ": " << verdict(c.signature, m().installer);
  }
}

TEST_F(MinisignTest, RefusesBrokenSignatureFiles) {
  const auto lines = lines_of(m().prehashed);
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  };
  // Completeness is judged before content: a text cut after 50 characters of the second line is
  // incomplete, not bad Base64. With four lines present the lengths count: 96 characters decode to
  // 72 bytes instead of 74, and 60 characters to 45 instead of 64. Text after the fourth line is
  // refused too.
  const std::vector<Case> cases = {
      {"empty", "", "invalid signature: not a minisign signature file"},
      {"no comment line", lines[1] + "\n", "invalid signature: not a minisign signature file"},
      {"two lines only", lines[0] + "\n" + lines[1] + "\n",
       "invalid signature: the signature file is incomplete"},
      {"cut inside the signature line", lines[0] + "\n" + lines[1].substr(0, 50),
       "invalid signature: the signature file is incomplete"},
      {"cut inside the global signature",
       join_lines({lines[0], lines[1], lines[2], lines[3].substr(0, 60)}),
       "invalid signature: the global signature is not Base64 of 64 bytes"},
      {"short signature line", with_line(m().prehashed, 1, lines[1].substr(0, 96)),
       "invalid signature: the signature line is not Base64 of 74 bytes"},
      {"trusted comment missing", with_line(m().prehashed, 2, "timestamp:1"),
       "invalid signature: the trusted comment is missing"},
      {"unknown algorithm", with_signature_bytes(m().prehashed, [](std::string& b) { b[0] = 'X'; }),
       "invalid signature: unsupported algorithm"},
      {"text after the signature", m().prehashed + "more\n",
       "invalid signature: unexpected text after the signature"},
  };
  for (const auto& c : cases) {
    // Exact comparison here, so a change of wording in the parser's messages shows up in this
    // table.
    EXPECT_EQ(verdict(c.signature, m().installer), c.error) << c.name;
  }
}

TEST_F(MinisignTest, AcceptsWindowsLineEnds) {
  // The carriage returns must be gone before verification: the global signature was made over the
  // trusted comment without one, so a leftover would make a good signature fail.
  std::string crlf;
  for (const auto& line : lines_of(m().prehashed))
    crlf += line + "\r\n";
  EXPECT_EQ(verdict(crlf, m().installer), "");
}

// Download folders are named with these: the whole width in hex digits, new every time.
TEST(RandomHex, IsTwoHexDigitsPerByteAndNeverRepeats) {
  // Shared by all widths; the 8 and 32 byte rounds put 40 different texts into it.
  std::set<std::string> seen;
  for (std::size_t bytes : {1u, 8u, 32u}) {
    for (int i = 0; i < 20; ++i) {
      auto text = random_hex(bytes);
      ASSERT_TRUE(text) << text.error();
      // Catches dropped leading zeros: a byte of 5 has to come out as "05".
      EXPECT_EQ(text->size(), bytes * 2);
      EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
      // A single byte has 256 values, and 20 draws from them repeat about half the time, so
      // uniqueness is checked from 8 bytes up, where a repeat is practically impossible.
      if (bytes >= 8) {
        EXPECT_TRUE(seen.insert(*text).second) << *text;
      }
    }
  }
}

}  // namespace
}  // namespace veltra::updater
