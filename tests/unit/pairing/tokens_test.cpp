/*
 * Checks the pairing helpers: drawn codes follow the XXXX-XXXX form over the alphabet, device
 * tokens are 64 lower-case hex digits without repeats, hash_token gives lower-case hex SHA-256
 * over the exact bytes, and normalize_pairing_code drops Unicode white space and upper-cases
 * fully.
 */
#include "pairing/tokens.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dovrel::pairing {
namespace {

// True for the empty string as well.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(PairingCode, HasTheFormXXXXDashXXXXFromTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = draw_pairing_code();
    ASSERT_EQ(code.size(), 9u) << code;
    ASSERT_EQ(code[4], '-') << code;
    for (std::size_t j = 0; j < code.size(); ++j) {
      if (j == 4)
        continue;
      ASSERT_NE(kPairingCodeAlphabet.find(code[j]), std::string_view::npos) << code;
      seen.insert(code[j]);
    }
    // The alphabet leaves out 0, 1, I, L and O.
    ASSERT_EQ(code.find_first_of("01ILO"), std::string::npos) << code;
  }
  // 16,000 draws reach every one of the 31 characters, the last one included.
  EXPECT_EQ(seen.size(), kPairingCodeAlphabet.size());
  EXPECT_EQ(kPairingCodeAlphabet.size(), 31u);
}

TEST(DeviceToken, IsSixtyFourLowerCaseHexDigitsAndNeverRepeats) {
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    const std::string token = generate_device_token();
    ASSERT_EQ(token.size(), 64u);
    ASSERT_TRUE(is_lower_hex(token)) << token;
    tokens.insert(token);
  }
  // All 200 tokens differ, so no draw repeated.
  EXPECT_EQ(tokens.size(), 200u);
}

TEST(HashToken, IsSha256OfTheTextInLowerCaseHex) {
  // Fixed digests of known inputs pin the algorithm and the lower-case hex output.
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The hash covers the text as sent: the same token in upper case is another token.
  const std::string token = generate_device_token();
  std::string upper = token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing changes the bytes and so the hash: tokens are not case-folded.
  EXPECT_NE(hash_token(token), hash_token(upper));
  EXPECT_TRUE(is_lower_hex(hash_token(token)));
}

TEST(NormalizePairingCode, RemovesWhiteSpaceAnywhereThenUpperCasesFully) {
  // No-break, ideographic, line-separator and next-line spaces all go, ſ and ß upper-case to S and
  // SS, and the zero-width space stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abcd-efgh", "ABCD-EFGH"},
      {" AbCd-EfGh\n", "ABCD-EFGH"},
      {"\tab\u00a0cd-\u3000ef\u2028gh\u0085", "ABCD-EFGH"},
      {"abcd efgh", "ABCDEFGH"},
      {"abcdefgh", "ABCDEFGH"},
      {"\u017f", "S"},
      {"stra\u00dfe", "STRASSE"},
      {"a\u200bb", "A\u200bB"},  // a zero-width space is not White_Space
      {"", ""},
      {" \r\n", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_pairing_code(input), expected) << input;
  }
}

}  // namespace
}  // namespace dovrel::pairing
