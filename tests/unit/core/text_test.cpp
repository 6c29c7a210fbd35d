/*
 * Tests the text helpers: Unicode White_Space trimming and removal, full upper-case mapping, UTF-8
 * validation and UTF-16 length, debug quoting, and the identifier helpers (version 4 UUIDs and
 * lower-case hex). The inputs are written as UTF-8 byte escapes.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/hex.hpp"
#include "core/uuid.hpp"

namespace dovrel {
namespace {

TEST(WhiteSpace, TrimsAndRemovesTheWholeUnicodeSet) {
  // Every White_Space character, as UTF-8.
  const std::string all =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83"
      "\xE2\x80\x84\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  // Trimming removes the set only at the ends; the run between AB and C stays whole.
  EXPECT_EQ(trim_white_space(all + "AB" + all + "C" + all), "AB" + all + "C");
  EXPECT_EQ(remove_white_space(all + "AB" + all + "C" + all), "ABC");
  EXPECT_EQ(trim_white_space(all), "");
  // Zero-width space (U+200B) and the byte order mark are not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a\xEF\xBB\xBF"),
            "\xE2\x80\x8B"
            "a\xEF\xBB\xBF");
}

TEST(UpperCase, UsesTheFullMapping) {
  EXPECT_EQ(to_upper_full("abcd-efgh"), "ABCD-EFGH");
  EXPECT_EQ(to_upper_full("\xC5\xBF"), "S");  // long s
  EXPECT_EQ(to_upper_full("stra\xC3\x9F"
                          "e"),
            "STRASSE");                            // sharp s becomes two letters
  EXPECT_EQ(to_upper_full("\xEF\xAC\x81"), "FI");  // ligature fi
}

TEST(Utf8, ValidatesAndCountsUtf16Units) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // The accented letter takes two bytes in UTF-8 but one UTF-16 unit, so five bytes give 4.
  EXPECT_EQ(utf16_length("caf\xC3\xA9"), 4u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // outside the BMP: a surrogate pair
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quote(std::string("\0\t\r\n", 4)), "\"\\0\\t\\r\\n\"");
  EXPECT_EQ(debug_quote("\x1b[0m\x7f"), "\"\\u{1b}[0m\\u{7f}\"");
  // Non-ASCII text that is valid UTF-8 passes through unescaped.
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(Identifiers, UuidsAreVersion4LowerCaseAndDistinct) {
  // The third group must begin with the version digit 4, and the fourth group with 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 200 identifiers must be distinct.
  EXPECT_EQ(seen.size(), 200u);
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte becomes exactly two lower-case digits, with the leading zero kept: 0x0f gives 0f.
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace dovrel
