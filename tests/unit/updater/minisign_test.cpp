/*
 * Tests minisign signature checking with keys and signatures made by the minisign command through
 * the test fixture. These are built once per suite and shared by every test. Both the prehashed
 * and the legacy signature forms must verify, including with CRLF line ends. Tampered content, a
 * changed signature or trusted comment, the wrong key and malformed input must fail with exact
 * messages. Other tests check how the key id is printed, the built-in key and the refusal of texts
 * that are not key files.
 */
#include "updater/minisign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "config/build_settings.hpp"
#include "core/base64.hpp"
#include "update_fixture.hpp"

namespace dovrel::updater {
namespace {

using dovrel::test::read_file;
using dovrel::test::write_file;
using ::testing::HasSubstr;

// Views the string's bytes as the byte span that verify_minisign takes, without copying them.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The algorithm named at the start of a signature file's signature line.
std::string algorithm(const std::string& signature_file) {
  // The second line of a signature file is the base64 signature line; the first two bytes after
  // decoding name the algorithm. An empty string is returned if decoding fails or the line is
  // shorter than two bytes.
  const std::size_t start = signature_file.find('\n') + 1;
  const auto line = base64_decode_strict(
      std::string_view(signature_file).substr(start, signature_file.find('\n', start) - start));
  return line && line->size() >= 2 ? std::string(line->begin(), line->begin() + 2) : "";
}

// Two keys and a file signed by the minisign command in both forms.
class MinisignTest : public ::testing::Test {
 protected:
  // The shared objects are heap pointers so that they can be built once per suite.
  // TearDownTestSuite deletes them in reverse order, with the directory holding their files going
  // last.
  static void SetUpTestSuite() {
    dir_ = new dovrel::test::TempDir;
    ours_ = new test::SigningKey(test::SigningKey::make(dir_->path(), "ours"));
    other_ = new test::SigningKey(test::SigningKey::make(dir_->path(), "other"));
    write_file(*dir_ / "package", content());
    prehashed_ = new std::string(ours_->sign(*dir_ / "package"));
    // Passing true makes the legacy form, whose algorithm the first test checks as "Ed".
    legacy_ = new std::string(ours_->sign(*dir_ / "package", true));
  }
  static void TearDownTestSuite() {
    delete legacy_;
    delete prehashed_;
    delete other_;
    delete ours_;
    delete dir_;
  }

  // Every call must produce the same bytes that were written to package, or every verification
  // would fail.
  static std::string content() { return test::program_bytes("signed", 100'000); }
  // A key that fails to parse records a failed expectation and yields a default key, so the test
  // goes on.
  static MinisignPublicKey key(const test::SigningKey& signing) {
    auto parsed = MinisignPublicKey::from_base64_file(signing.public_base64);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(MinisignPublicKey{});
  }

  static inline dovrel::test::TempDir* dir_ = nullptr;
  static inline test::SigningKey* ours_ = nullptr;
  static inline test::SigningKey* other_ = nullptr;
  static inline std::string* prehashed_ = nullptr;
  static inline std::string* legacy_ = nullptr;
};

TEST_F(MinisignTest, AcceptsBothFormsTheMinisignCommandMakes) {
  EXPECT_EQ(algorithm(*prehashed_), "ED");
  EXPECT_EQ(algorithm(*legacy_), "Ed");
  const MinisignPublicKey ours = key(*ours_);
  const std::string signed_content = content();
  for (const std::string* signature : {prehashed_, legacy_}) {
    const Status verified = verify_minisign(bytes_of(signed_content), *signature, ours);
    EXPECT_TRUE(verified) << verified.error();
  }
  // Written on Windows, with carriage returns.
  std::string crlf;
  for (const char c : *prehashed_)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign(bytes_of(signed_content), crlf, ours));
}

TEST_F(MinisignTest, RefusesWhatDoesNotMatch) {
  const MinisignPublicKey ours = key(*ours_);
  const MinisignPublicKey other = key(*other_);
  const std::string signed_content = content();
  std::string tampered = signed_content;
  // Flips one bit inside the 100,000-byte content.
  tampered[5000] ^= 1;

  const std::string bad_signature = test::with_signature_bit_flipped(*prehashed_);

  std::string other_comment = *prehashed_;
  // 18 is the length of "\ntrusted comment: ", so "not " is inserted at the start of the comment
  // text while the signature lines stay unchanged.
  const std::size_t comment = other_comment.find("\ntrusted comment: ") + 18;
  other_comment.insert(comment, "not ");

  const std::string other_key_id = key_id_text(other.key_id);
  const std::string our_key_id = key_id_text(ours.key_id);
  struct Case {
    const char* what;
    std::string content;
    std::string signature;
    MinisignPublicKey key;
    std::string error;
  };
  const std::vector<Case> cases{
      {"tampered package", tampered, *prehashed_, ours, "the package does not match its signature"},
      {"tampered package, legacy form", tampered, *legacy_, ours,
       "the package does not match its signature"},
      {"bad signature", signed_content, bad_signature, ours,
       "the package does not match its signature"},
      {"wrong key", signed_content, *prehashed_, other,
       "the package was signed with another key (key id " + our_key_id + ", expected " +
           other_key_id + ")"},
      {"changed trusted comment", signed_content, other_comment, ours,
       "the trusted comment does not match its signature"},
      {"not a signature file", signed_content, "untrusted comment: x\nRUR\n", ours,
       "the signature is not a minisign signature file"},
      {"empty", signed_content, "", ours, "the signature is not a minisign signature file"},
  };
  for (const Case& c : cases) {
    const Status verified = verify_minisign(bytes_of(c.content), c.signature, c.key);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error(), c.error) << c.what;
  }
}

TEST_F(MinisignTest, ReadsTheKeyIdAsTheMinisignCommandPrintsIt) {
  const std::string file = read_file(ours_->public_file);
  // "untrusted comment: minisign public key <ID>", the id in hexadecimal without leading zeros
  const std::size_t from = file.find("key ") + 4;
  const std::string printed = file.substr(from, file.find('\n', from) - from);
  EXPECT_EQ(key_id_text(key(*ours_).key_id), printed);
}

TEST(MinisignPublicKey, TheBuiltInKeyIsABase64KeyFileStoredWithALineFeed) {
  EXPECT_EQ(config::kUpdaterPublicKey.size(), 153u);
  EXPECT_TRUE(config::kUpdaterPublicKey.ends_with('\n'));
  const auto key = MinisignPublicKey::from_base64_file(config::kUpdaterPublicKey.substr(0, 152));
  EXPECT_TRUE(key) << key.error();
}

TEST(MinisignPublicKey, RefusesTextsThatAreNotAKeyFile) {
  for (std::string_view text :
       {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* "untrusted comment: x\n" */,
        "UldRdg==" /* a key line too short */}) {
    EXPECT_FALSE(MinisignPublicKey::from_base64_file(text)) << text;
  }
}

}  // namespace
}  // namespace dovrel::updater
