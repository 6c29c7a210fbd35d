#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string_view("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode_strict(encoded), bytes(plain)) << encoded;
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode_strict(base64_encode(all)), all);
}

TEST(Base64, DecodesOnlyWhatACanonicalEncoderWrites) {
  const std::string_view refused[] = {
      "QQ",        // two characters without padding
      "QUI",       // three without padding
      "Q",         // one character
      "QQ=",       // too little padding
      "QQ===",     // too much
      "Q===",      // padding where data must stand
      "QR==",      // non-zero unused bits in the last symbol
      "QUJ=",      // the same with one padding character
      "Zm9vYh==",  // the same after a full group
      "QQ==QQ==",  // padding in the middle
      "QU=I",      // padding inside a group
      "QUJD=",     // padding after a full group
      "=",         // padding alone
      "====",
      "Q\nQ==",  // a line break inside
      "QUJD\n",  // a line break at the end
      "QUJD\r\n",
      " QUJD",  // white space anywhere
      "QUJD ",
      "QU JD",
      "QUJD\t",
      "-_8=",        // the URL-safe alphabet
      "QUJD*",       // other characters
      "QU\xc3\xa9",  // bytes outside ASCII
      "\x80\x80\x80\x80",
      "QUJ\xff",
      std::string_view("QQ==\0", 5),
  };
  for (const std::string_view text : refused) {
    EXPECT_EQ(base64_decode_strict(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64_decode_strict(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(base64_decode_strict("QQ=="), bytes("A"));
  EXPECT_EQ(base64_decode_strict("QUI="), bytes("AB"));
  EXPECT_EQ(base64_decode_strict("QUJD"), bytes("ABC"));
}

}  // namespace
}  // namespace dovrel
