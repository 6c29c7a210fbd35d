/*
 * Tests the JSON layer. parse builds a Node tree, and match_record maps an object or an array onto
 * FieldSpecs. The read_ helpers then convert each value and report type, range and parse errors
 * with their line and column. Writers turn nlohmann values into compact or pretty text.
 * read_sample chains these steps for a small record and returns the first error it meets.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace dovrel::json {
namespace {

using namespace std::string_view_literals;

// A record of two required fields and an optional one, read both ways.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::optional<std::string> note;
};

// Only the third field is marked optional, so it may be null or absent. The other two fields are
// required.
constexpr std::array<FieldSpec, 3> kFields{{{"name"}, {"count"}, {"note", true}}};

Result<Sample> read_sample(std::string_view text, ArrayForm form = ArrayForm::TrailingOptional) {
  auto doc = parse(text);
  if (!doc)
    return fail(doc.error());
  // The name passed here appears in error text, as in "expected struct Sample with 3 elements".
  // The values come back in kFields order.
  auto values = match_record(*doc, kFields, "struct Sample", form);
  if (!values)
    return fail(values.error());
  Sample s;
  auto name = read_string(*(*values)[0]);
  if (!name)
    return fail(name.error());
  s.name = *name;
  auto count = read_int<std::int64_t>(*(*values)[1], "i64");
  if (!count)
    return fail(count.error());
  s.count = *count;
  // The optional field is passed without dereferencing, unlike the required ones, so
  // read_optional_string deals with the case where there is no value.
  auto note = read_optional_string((*values)[2]);
  if (!note)
    return fail(note.error());
  s.note = *note;
  return s;
}

TEST(StrictReader, AcceptsBothFormsAndSkipsUnknownKeys) {
  struct Case {
    std::string_view text;
    std::string name;
    std::int64_t count;
    std::optional<std::string> note;
  };
  // These cases accept keys in any order, treat a null note as no note, and skip unknown keys even
  // when they repeat ("x" appears twice). They also accept the array form with the note left out,
  // white space around the text, and exactly INT64_MAX.
  const Case cases[] = {
      {R"({"name":"a","count":1})", "a", 1, std::nullopt},
      {R"({"count":-5,"name":"b","note":null})", "b", -5, std::nullopt},
      {R"({"name":"c","count":2,"note":"n"})", "c", 2, "n"},
      {R"({"x":{"deep":[1,{"y":null}]},"name":"d","count":3,"x":7})", "d", 3, std::nullopt},
      {R"(["e",4])", "e", 4, std::nullopt},
      {R"(["f",5,"m"])", "f", 5, "m"},
      {" \t\r\n{\"name\":\"g\",\"count\":9223372036854775807} \n", "g", INT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    auto sample = read_sample(c.text);
    ASSERT_TRUE(sample) << c.text << ": " << sample.error();
    EXPECT_EQ(sample->name, c.name) << c.text;
    EXPECT_EQ(sample->count, c.count) << c.text;
    EXPECT_EQ(sample->note, c.note) << c.text;
  }
}

TEST(StrictReader, RefusesWithTheProblemAndItsPlace) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  // error_part only has to appear somewhere in the message, so a case can leave out the column.
  const Case cases[] = {
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name` at line 1 column"},
      {"{\"name\":\"a\"\n}", "missing field `count` at line 2 column 2"},
      {R"({"name":1,"count":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":null,"count":1})", "invalid type: null"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`"},
      {R"({"name":"a","count":1e3})", "invalid type: floating point `1e3`"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\""},
      {R"({"name":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`"},
      {R"({"name":"a","count":1,"note":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"(["a",1,null,4])", "invalid length 4"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"({"name":"a","count":1} x)", "parse error at line 1, column 24"},
      {R"({"name":"a","count":1,"x":[1,}]})", "parse error"},
      {"", "parse error"},
      {"   ", "parse error"},
      // The lexer would stop at a NUL and skip a byte order mark; JSON text allows neither.
      {"{\"name\":\"a\",\"count\":1}\0x"sv, "parse error at line 1, column 23"},
      {"[\"a\",1]\n\0"sv, "parse error at line 2, column 1"},
      {"\xEF\xBB\xBF[\"a\",1]", "parse error at line 1, column 1"},
  };
  for (const Case& c : cases) {
    auto sample = read_sample(c.text);
    ASSERT_FALSE(sample) << c.text;
    EXPECT_NE(sample.error().find(c.error_part), std::string::npos)
        << c.text << " gave: " << sample.error();
  }
}

TEST(StrictReader, ExactArrayFormNeedsEveryField) {
  // Exact needs all three elements even though the note is optional; an explicit null fills the
  // place.
  EXPECT_FALSE(read_sample(R"(["a",1])", ArrayForm::Exact));
  EXPECT_TRUE(read_sample(R"(["a",1,null])", ArrayForm::Exact));
}

TEST(Parser, KeepsDuplicatesOrderAndNumberKinds) {
  // 18446744073709551615 does not fit in int64, so it is kept as UInt. Both "b" members are kept,
  // in their original order.
  auto doc = parse(R"({"b":1,"a":-2,"b":18446744073709551615,"c":1.5})");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->members.size(), 4u);
  EXPECT_EQ(doc->members[0].first, "b");
  EXPECT_EQ(doc->members[1].second.int_value, -2);
  EXPECT_EQ(doc->members[2].second.kind, Node::Kind::UInt);
  EXPECT_EQ(doc->members[3].second.kind, Node::Kind::Float);
  EXPECT_EQ(doc->members[3].second.text, "1.5");
}

TEST(Parser, LimitsNesting) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // With max_depth 127, 127 nested arrays pass and the 128th level fails.
  EXPECT_TRUE(parse(nested(127), {.max_depth = 127}));
  auto deep = parse(nested(128), {.max_depth = 127});
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos);
  // The default options set no depth limit, so 500 levels parse.
  EXPECT_TRUE(parse(nested(500)));  // no limit asked for
}

TEST(Parser, RefusesInvalidUtf8InStrings) {
  EXPECT_FALSE(parse("\"\xC3\""));
  EXPECT_TRUE(parse("\"caf\xC3\xA9\""));
}

TEST(Writers, EscapeOnlyWhatJsonNeedsAndKeepOrSortKeys) {
  nlohmann::ordered_json record;
  record["z"] = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9", 16);
  record["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(write_compact(record),
            "{\"z\":\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\",\"a\":[]}");

  nlohmann::json map;
  map["z"] = 1;
  map["Z"] = 2;
  map["\xC3\xA9"] = 3;  // above every ASCII byte
  map["a"] = nlohmann::json{{"y", 1}, {"b", 2}};
  // nlohmann::json orders keys bytewise: Z (0x5A) before a, then z, then the key starting 0xC3.
  // Nested objects are sorted the same way.
  EXPECT_EQ(write_compact(map), "{\"Z\":2,\"a\":{\"b\":2,\"y\":1},\"z\":1,\"\xC3\xA9\":3}");

  nlohmann::ordered_json pretty;
  pretty["list"] = nlohmann::ordered_json::array({1, nlohmann::ordered_json{{"k", "v"}}});
  pretty["empty"] = nlohmann::ordered_json::array();
  // Pretty output indents by two spaces, puts ": " after keys, and leaves an empty array as [].
  EXPECT_EQ(write_pretty(pretty),
            "{\n  \"list\": [\n    1,\n    {\n      \"k\": \"v\"\n    }\n  ],\n  \"empty\": []\n}");
}

}  // namespace
}  // namespace dovrel::json
