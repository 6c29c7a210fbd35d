/*
 * Tests read_envelope, which turns one frame of text into an Envelope holding type, id, ts and a
 * payload tree. A frame comes either as an object with named fields or as an array of three or
 * four positional ones. The two tables check what is accepted, and that every refusal names the
 * problem together with its line and column.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/node.hpp"
#include "protocol/envelope.hpp"

namespace dovrel::protocol {
namespace {

using Kind = json::Node::Kind;

// A ping whose payload is nested so that the whole frame is `depth` levels deep.
std::string nested_ping(std::size_t depth) {
  // Puts depth - 1 nested arrays as the payload inside the outer object, so depth 3 gives
  // "payload":[[]], which is three levels in all; depth must be at least 1.
  return R"({"type":"ping","id":"a","ts":1,"payload":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

TEST(ReadEnvelope, AcceptsBothFormsWithTheirLooseEnds) {
  struct Case {
    std::string text;
    std::string type;
    std::string id;
    std::int64_t ts;
    Kind payload;
  };
  // Covers an absent and an explicit null payload, fields in any order, unknown fields skipped
  // whatever they hold, whitespace around the frame, a type kept in its own case, a UTF-8 id,
  // INT64_MAX as ts, and 127 levels, the deepest frame the reader accepts.
  const Case cases[] = {
      {R"({"type":"ping","id":"a","ts":1})", "ping", "a", 1, Kind::Null},
      {R"(["ping","a",1])", "ping", "a", 1, Kind::Null},
      {R"(["ping","a",1,null])", "ping", "a", 1, Kind::Null},
      {R"({"type":"ping","id":"a","ts":1,"payload":null})", "ping", "a", 1, Kind::Null},
      {R"({"ts":-5,"payload":{"k":1},"id":"","type":"print_job"})", "print_job", "", -5,
       Kind::Object},
      {R"(["auth","x",9223372036854775807,["tok"]])", "auth", "x", INT64_MAX, Kind::Array},
      {R"({"type":"ping","id":"a","ts":1,"payload":"any value"})", "ping", "a", 1, Kind::String},
      {R"({"extra":[1,[2,{"type":null}]],"type":"ping","id":"a","ts":1,"more":{}})", "ping", "a", 1,
       Kind::Null},
      {" \t\r\n{\"type\":\"ping\",\"id\":\"a\",\"ts\":1}  \n\r\n\t ", "ping", "a", 1, Kind::Null},
      {"{\"type\":\"PING\",\"id\":\"\xc3\xa9\",\"ts\":0}", "PING", "\xc3\xa9", 0, Kind::Null},
      {nested_ping(127), "ping", "a", 1, Kind::Array},
  };
  for (const Case& c : cases) {
    auto envelope = read_envelope(c.text);
    ASSERT_TRUE(envelope) << c.text << ": " << envelope.error();
    EXPECT_EQ(envelope->type, c.type) << c.text;
    EXPECT_EQ(envelope->id, c.id) << c.text;
    EXPECT_EQ(envelope->ts, c.ts) << c.text;
    // Only the payload's kind is compared here, not its contents.
    EXPECT_EQ(envelope->payload.kind, c.payload) << c.text;
  }
}

TEST(ReadEnvelope, KeepsThePayloadTreeWithDuplicateKeys) {
  // The payload readers refuse a key given twice, so the envelope must not fold them.
  auto envelope =
      read_envelope(R"({"type":"auth","id":"a","ts":1,"payload":{"token":"x","token":"y"}})");
  ASSERT_TRUE(envelope) << envelope.error();
  // There are two members, not one: the repeated key is kept as a second entry in document order.
  ASSERT_EQ(envelope->payload.members.size(), 2u);
  EXPECT_EQ(envelope->payload.members[1].second.text, "y");
}

TEST(ReadEnvelope, RefusesWithTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // An array frame needs length 3 or 4. The ts must be an integer within int64, so 2^63 is refused
  // and so is -2^63 - 1. Each of the four fields may appear only once. Text after the frame, an
  // empty frame and 128 levels of nesting are all refused, the last even inside a field that would
  // otherwise be skipped.
  const Case cases[] = {
      {R"(["ping","a"])", "invalid length 2"},
      {R"(["ping","a",1,{},5])", "invalid length 5"},
      {R"([])", "invalid length 0"},
      {R"({"type":"ping","id":"a","ts":1.0})", "floating point `1.0`"},
      {R"({"type":"ping","id":"a","ts":1e3})", "floating point `1e3`"},
      {R"({"type":"ping","id":"a","ts":"1"})", "string \"1\""},
      {R"({"type":"ping","id":"a","ts":null})", "invalid type: null"},
      {R"({"type":"ping","id":"a","ts":9223372036854775808})", "integer `9223372036854775808`"},
      {R"({"type":"ping","id":"a","ts":-9223372036854775809})", "invalid type"},
      {R"({"type":"ping","id":"a","ts":true})", "boolean"},
      {R"(["ping","a","1"])", "string \"1\""},
      {R"({"type":"ping","id":"a","id":"b","ts":1})", "duplicate field `id`"},
      {R"({"type":"ping","type":"ping","id":"a","ts":1})", "duplicate field `type`"},
      {R"({"type":"ping","id":"a","ts":1,"ts":2})", "duplicate field `ts`"},
      {R"({"type":"ping","id":"a","ts":1,"payload":1,"payload":2})", "duplicate field `payload`"},
      {R"({"id":"a","ts":1})", "missing field `type`"},
      {R"({"type":"ping","ts":1})", "missing field `id`"},
      {R"({"type":"ping","id":"a"})", "missing field `ts`"},
      {R"({"type":1,"id":"a","ts":1})", "expected a string"},
      {R"({"type":"ping","id":null,"ts":1})", "invalid type: null"},
      {R"([null,"a",1])", "invalid type: null"},
      {R"({"type":"ping","id":"a","ts":1}x)", "line 1"},
      {R"({"type":"ping","id":"a","ts":1}})", "line 1"},
      {R"({"type":"ping","id":"a","ts":1} {})", "line 1"},
      {R"({"type":"ping","id":"a","ts":1,"extra":[1,})", "line 1"},
      {"", "line 1"},
      {"  \n ", "line 2"},
      {R"("ping")", "invalid type: string \"ping\""},
      {"null", "invalid type: null"},
      {"42", "invalid type: integer `42`"},
      {"{\n\"type\":\"ping\",\"id\":\"a\",\n\"ts\":1.0}", "line 3 column"},
      {nested_ping(128), "recursion limit"},
      {nested_ping(200), "recursion limit"},
      {R"({"type":"ping","id":"a","ts":1,"skipped":)" + std::string(127, '[') +
           std::string(127, ']') + "}",
       "recursion limit"},
  };
  for (const Case& c : cases) {
    auto envelope = read_envelope(c.text);
    ASSERT_FALSE(envelope) << c.text;
    EXPECT_NE(envelope.error().find(c.error_part), std::string::npos)
        << c.text << " gave: " << envelope.error();
    EXPECT_NE(envelope.error().find(" column "), std::string::npos)
        << c.text << " gave: " << envelope.error();
  }
}

}  // namespace
}  // namespace dovrel::protocol
