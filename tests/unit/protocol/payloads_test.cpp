/*
 * Tests the four payload readers. Each one checks a json::Node against one message's payload shape
 * and returns either a typed struct or an error text. The reader template wraps each typed reader
 * and its show function into one Reader that yields a single line of text, so one table of inputs
 * and expected lines covers all four. A payload comes as an object with camelCase names or as an
 * array of positional values.
 */
#include "protocol/payloads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "json/parse.hpp"
#include "protocol/envelope.hpp"

namespace dovrel::protocol {
namespace {

// Shows "-" for an absent optional, so an empty string shows as nothing and can be told apart from
// a missing value.
std::string shown(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

// Each reader's result as one line, so that one table covers all four.
using Reader = std::function<Result<std::string>(const json::Node&)>;

// Pairs a typed reader with its show function into a Reader that passes the reader's error through
// unchanged and turns a success into its shown line.
template <class Payload>
Reader reader(Result<Payload> (*read)(const json::Node&), std::string (*show)(const Payload&)) {
  return [read, show](const json::Node& node) -> Result<std::string> {
    auto payload = read(node);
    if (!payload)
      return fail(payload.error());
    return show(*payload);
  };
}

std::string show_auth(const AuthPayload& p) {
  return p.token;
}
std::string show_pairing(const CompletePairingPayload& p) {
  // Fields are separated by single spaces, so an empty field shows as two spaces in a row.
  return fmt::format("{} {} {} {}", p.code, shown(p.cafe_id), shown(p.shop_id), shown(p.label));
}
std::string show_print_job(const PrintJobPayload& p) {
  return fmt::format("{} {} {} {}", p.printer_role, p.bytes_base64, shown(p.idempotency_key),
                     shown(p.job_kind));
}
std::string show_job_id(const JobIdPayload& p) {
  return p.job_id;
}

const Reader kAuth = reader(&read_auth_payload, &show_auth);
const Reader kPairing = reader(&read_complete_pairing_payload, &show_pairing);
const Reader kPrintJob = reader(&read_print_job_payload, &show_print_job);
const Reader kJobId = reader(&read_job_id_payload, &show_job_id);

TEST(PayloadReaders, ReadObjectsAndArraysWithOptionalFieldsLeftOut) {
  struct Case {
    const Reader* read;
    std::string_view payload;
    std::string expected;
  };
  // Null optional fields read as absent, unknown fields are skipped, and strings keep their
  // spaces. Arrays give the fields by position, with trailing ones left off: code, cafe, shop,
  // label for pairing, and role, bytes, key, kind for a print job.
  const Case cases[] = {
      {&kAuth, R"({"token":"t"})", "t"},
      {&kAuth, R"(["t"])", "t"},
      {&kAuth, R"({"other":[1,2],"token":" t "})", " t "},
      {&kPairing, R"({"code":"123456"})", "123456 - - -"},
      {&kPairing, R"({"label":"Till 2","shopId":null,"cafeId":"c","code":"1"})", "1 c - Till 2"},
      {&kPairing, R"(["1"])", "1 - - -"},
      {&kPairing, R"(["1",null,"s"])", "1 - s -"},
      {&kPairing, R"(["1","c","s","l"])", "1 c s l"},
      {&kPrintJob, R"({"printerRole":"receipt","bytesBase64":"QQ=="})", "receipt QQ== - -"},
      {&kPrintJob, R"({"printerRole":"r","bytesBase64":"","idempotencyKey":null,"jobKind":"k"})",
       "r  - k"},
      {&kPrintJob, R"({"printerRole":"","bytesBase64":"x","idempotencyKey":"key"})", " x key -"},
      {&kPrintJob, R"(["r","QQ=="])", "r QQ== - -"},
      {&kPrintJob, R"(["r","QQ==","key"])", "r QQ== key -"},
      {&kPrintJob, R"(["r","QQ==",null,"kind"])", "r QQ== - kind"},
      {&kJobId, R"({"jobId":"j-1"})", "j-1"},
      {&kJobId, R"(["j-1"])", "j-1"},
  };
  for (const Case& c : cases) {
    auto node = json::parse(c.payload);
    ASSERT_TRUE(node) << c.payload;
    auto read = (*c.read)(*node);
    ASSERT_TRUE(read) << c.payload << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.payload;
  }
}

TEST(PayloadReaders, RefuseWhatIsNotTheirShape) {
  struct Case {
    const Reader* read;
    std::string_view payload;  // empty: the message carried no payload
    std::string_view error_part;
  };
  // Refused here are wrong node kinds, missing and repeated required fields, non-string values,
  // names in the wrong case or with underscores, and arrays shorter or longer than the shape
  // allows.
  const Case cases[] = {
      {&kAuth, "", "invalid type: null"},
      {&kAuth, "null", "invalid type: null"},
      {&kAuth, R"("t")", "invalid type: string"},
      {&kAuth, "true", "invalid type: boolean"},
      {&kAuth, "7", "invalid type: integer"},
      {&kAuth, "{}", "missing field `token`"},
      {&kAuth, R"({"token":"a","token":"b"})", "duplicate field `token`"},
      {&kAuth, R"({"token":5})", "expected a string"},
      {&kAuth, R"({"token":null})", "invalid type: null"},
      {&kAuth, R"({"Token":"t"})", "missing field `token`"},
      {&kAuth, "[]", "invalid length 0"},
      {&kAuth, R"(["t","u"])", "invalid length 2"},
      {&kPairing, "{}", "missing field `code`"},
      {&kPairing, R"({"code":123456})", "expected a string"},
      {&kPairing, R"({"code":"1","label":7})", "expected a string"},
      {&kPairing, R"(["1","c","s","l","x"])", "invalid length 5"},
      {&kPrintJob, "", "invalid type: null"},
      {&kPrintJob, R"({"printerRole":"r"})", "missing field `bytesBase64`"},
      {&kPrintJob, R"({"printerRole":5,"bytesBase64":"QQ=="})", "expected a string"},
      {&kPrintJob, R"({"printerRole":"r","bytesBase64":"QQ==","jobKind":1})", "expected a string"},
      {&kPrintJob, R"({"printerRole":"r","bytesBase64":"QQ==","bytesBase64":"QQ=="})",
       "duplicate field `bytesBase64`"},
      {&kPrintJob, R"(["r"])", "invalid length 1"},
      {&kPrintJob, R"([null,"QQ=="])", "invalid type: null"},
      {&kPrintJob, R"(["r","QQ==","k","kind","extra"])", "invalid length 5"},
      {&kJobId, R"({"jobId":null})", "invalid type: null"},
      {&kJobId, R"({"jobId":["j"]})", "expected a string"},
      {&kJobId, R"({"job_id":"j"})", "missing field `jobId`"},
  };
  for (const Case& c : cases) {
    json::Node node;
    // An empty payload leaves node default-constructed, which stands for a message that carried
    // none; it must fail with the same null error as an explicit null.
    if (!c.payload.empty()) {
      auto parsed = json::parse(c.payload);
      ASSERT_TRUE(parsed) << c.payload;
      node = std::move(*parsed);
    }
    auto read = (*c.read)(node);
    // The streamed message is built only when the assertion fails, which is when read holds a
    // value, so *read is valid there.
    ASSERT_FALSE(read) << c.payload << " read as " << *read;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos)
        << c.payload << " gave: " << read.error();
  }
}

TEST(PayloadReaders, ReadThePayloadOfAnEnvelope) {
  // An array frame carrying an array payload: the envelope keeps the payload as a tree for the
  // reader, and the null third item shows as "-".
  auto envelope = read_envelope(R"(["print_job","m1",5,["receipt","G0A=",null,"order"]])");
  ASSERT_TRUE(envelope) << envelope.error();
  auto payload = read_print_job_payload(envelope->payload);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(show_print_job(*payload), "receipt G0A= - order");

  // A frame without a payload gives a payload node that the job-id reader refuses.
  auto none = read_envelope(R"({"type":"cancel_job","id":"m2","ts":5})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(read_job_id_payload(none->payload));
}

}  // namespace
}  // namespace dovrel::protocol
