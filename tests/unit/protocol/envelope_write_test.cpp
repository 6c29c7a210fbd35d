/*
 * Tests the writing side of the protocol: make_envelope, make_error and the job and printer-list
 * builders produce Envelopes, and write_envelope turns each into one line of JSON. The expected
 * strings pin the exact bytes. The envelope keys keep the fixed order type, id, ts, payload, the
 * payload keys are sorted at every depth, and only the escapes JSON requires are used. The ts of a
 * made envelope comes from the clock, so each expected text is formatted with the envelope's own
 * ts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/clock.hpp"
#include "printers/registry.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/job_message.hpp"
#include "protocol/message_types.hpp"
#include "protocol/printer_list.hpp"

namespace dovrel::protocol {
namespace {

using nlohmann::json;

// Accepts only lowercase hex in the 8-4-4-4-12 layout, with version digit 4 and a variant digit of
// 8, 9, a or b.
bool is_uuid_v4(const std::string& text) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

TEST(WriteEnvelope, PongAnswersThePingWithItsIdAndTheTimeNow) {
  auto ping = read_envelope(R"({"type":"ping","id":"a","ts":1})");
  ASSERT_TRUE(ping) << ping.error();

  // Taking a clock reading before and after make_envelope shows that its ts comes from now_ms at
  // the moment of the call.
  const std::int64_t before = now_ms();
  const Envelope pong = make_envelope(message_type::kPong, ping->id, json::object());
  const std::int64_t after = now_ms();

  EXPECT_GE(pong.ts, before);
  EXPECT_LE(pong.ts, after);
  EXPECT_EQ(write_envelope(pong),
            fmt::format(R"({{"type":"pong","id":"a","ts":{},"payload":{{}}}})", pong.ts));
}

TEST(WriteEnvelope, KeepsTheEnvelopeOrderAndSortsThePayloadAtEveryLevel) {
  json payload = json::object();
  payload["zeta"] = 1;
  payload["\xc3\xa9"] = true;  // 0xC3 sorts after every ASCII key
  payload["Zeta"] = nullptr;
  // The nested keys arrive out of order too, b before a and y before x, so sorting must reach into
  // objects held inside arrays.
  payload["alpha"] = {{"b", 2}, {"a", json::array({json{{"y", 1}, {"x", -3}}})}};
  const Envelope envelope{"job_status", "id-1", -7, payload};
  // Byte order puts "Zeta" (0x5A) before "alpha" (0x61) and the UTF-8 key last. The envelope's own
  // keys stay unsorted; sorted, they would start with id.
  EXPECT_EQ(write_envelope(envelope),
            "{\"type\":\"job_status\",\"id\":\"id-1\",\"ts\":-7,\"payload\":"
            "{\"Zeta\":null,\"alpha\":{\"a\":[{\"x\":-3,\"y\":1}],\"b\":2},\"zeta\":1,"
            "\"\xc3\xa9\":true}}");
}

TEST(WriteEnvelope, EscapesOnlyQuotesBackslashesAndControls) {
  const std::string text = "caf\xc3\xa9\t\"q\"\\/\b\f\n\r\x01\x1f\x7f \xe2\x80\x94";
  const std::string written =
      "\"caf\xc3\xa9\\t\\\"q\\\"\\\\/\\b\\f\\n\\r\\u0001\\u001f\x7f \xe2\x80\x94\"";
  const Envelope envelope{text, text, 0, json{{"k", text}}};
  EXPECT_EQ(write_envelope(envelope), "{\"type\":" + written + ",\"id\":" + written +
                                          ",\"ts\":0,\"payload\":{\"k\":" + written + "}}");
}

TEST(MakeError, WritesCodeBeforeMessageWithAFreshIdEachTime) {
  const Envelope first = make_error(kRateLimited);
  const Envelope second = make_error(kRateLimited.code, kRateLimited.message);
  EXPECT_TRUE(is_uuid_v4(first.id)) << first.id;
  EXPECT_TRUE(is_uuid_v4(second.id)) << second.id;
  // Two calls a moment apart must still get different ids, so an id is made on each call.
  EXPECT_NE(first.id, second.id);
  // In the payload, code comes before message, which matches the sorted order, and the non-ASCII
  // dash in the message stays raw.
  EXPECT_EQ(write_envelope(first),
            fmt::format("{{\"type\":\"error\",\"id\":\"{}\",\"ts\":{},\"payload\":{{\"code\":"
                        "\"rate_limited\",\"message\":\"Too many messages \xe2\x80\x94 slow "
                        "down\"}}}}",
                        first.id, first.ts));
}

TEST(MakeError, HandlerErrorsCarryTheRequestId) {
  // The reply reuses the request's id rather than a fresh UUID, and the apostrophe in the job id
  // goes into the message unescaped.
  const Envelope reply = make_error_reply("req-7", kCodeJobNotFound, no_such_job_text("j'1"));
  EXPECT_EQ(write_envelope(reply),
            fmt::format(R"({{"type":"error","id":"req-7","ts":{},"payload":{{"code":)"
                        R"("job_not_found","message":"No such job 'j'1'"}}}})",
                        reply.ts));
  EXPECT_EQ(unknown_message_type_text("PING"), "Unknown message type 'PING'");
}

queue::JobRecord sample_job() {
  queue::JobRecord job;
  job.id = "0b7e6a52-3c1d-4f0e-9a57-2d8c4e1f6b90";
  job.printer_id = "p-1";
  job.role = "receipt";
  job.status = queue::JobStatus::queued;
  job.attempts = 0;
  job.max_attempts = 5;
  job.created_at_ms = 1700000000000;
  job.updated_at_ms = 1700000000001;
  return job;
}

TEST(JobMessage, WritesEightSortedKeysWithNullsForWhatIsAbsent) {
  const Envelope envelope = make_job_message(message_type::kJobQueued, "r1", sample_job());
  // The absent job_kind and last_error still appear, as jobKind and lastError with null, so the
  // payload keeps all eight keys, in sorted camelCase order.
  EXPECT_EQ(write_envelope(envelope),
            fmt::format(R"({{"type":"job_queued","id":"r1","ts":{},"payload":{{)"
                        R"("attempts":0,"id":"0b7e6a52-3c1d-4f0e-9a57-2d8c4e1f6b90",)"
                        R"("jobKind":null,"lastError":null,"maxAttempts":5,"printerId":"p-1",)"
                        R"("role":"receipt","status":"queued"}}}})",
                        envelope.ts));
}

TEST(JobMessage, WritesKindErrorAndEveryStatusWord) {
  queue::JobRecord job = sample_job();
  job.attempts = 4294967295u;
  job.max_attempts = 4294967295u;
  job.job_kind = "test_receipt";
  job.last_error = "Connection refused (os error 111)";
  const std::pair<queue::JobStatus, std::string> statuses[] = {
      {queue::JobStatus::queued, "queued"},       {queue::JobStatus::printing, "printing"},
      {queue::JobStatus::success, "success"},     {queue::JobStatus::failed, "failed"},
      {queue::JobStatus::cancelled, "cancelled"},
  };
  for (const auto& [status, word] : statuses) {
    job.status = status;
    // job_message_payload gives the bare payload, so its dump can be compared without an envelope
    // around it; only the status word changes from row to row.
    EXPECT_EQ(job_message_payload(job).dump(),
              R"({"attempts":4294967295,"id":"0b7e6a52-3c1d-4f0e-9a57-2d8c4e1f6b90",)"
              R"x("jobKind":"test_receipt","lastError":"Connection refused (os error 111)",)x"
              R"("maxAttempts":4294967295,"printerId":"p-1","role":"receipt","status":")" +
                  word + "\"}");
  }
}

TEST(PrinterList, ElementsSortTheirKeysAndKeepTheRegistryOrder) {
  // Each element's keys, and the keys of its target and status objects, come out sorted, but the
  // list keeps the order it was given, usb before tcp.
  const json usb = printer_list_element("p-2", "kitchen", "Kitchen", "usb",
                                        json{{"type", "usb"}, {"queue_name", "EPSON_TM"}},
                                        json{{"state", "online"}});
  // A target written for printers.json keeps "type" first; taken here it is sorted.
  const json tcp =
      printer_list_element("p-1", "receipt", "Front", "tcp",
                           printers::target_to_json(printers::TcpTarget{"192.168.1.50", 9100}),
                           json{{"state", "offline"}, {"reason", "connect timed out"}});
  const Envelope envelope = make_envelope(message_type::kPrintersList, "g1",
                                          json{{"printers", serialize_printer_list({usb, tcp})}});
  EXPECT_EQ(write_envelope(envelope),
            fmt::format(R"({{"type":"printers_list","id":"g1","ts":{},"payload":{{"printers":[)"
                        R"({{"id":"p-2","kind":"usb","label":"Kitchen","role":"kitchen",)"
                        R"("status":{{"state":"online"}},)"
                        R"("target":{{"queue_name":"EPSON_TM","type":"usb"}}}},)"
                        R"({{"id":"p-1","kind":"tcp","label":"Front","role":"receipt",)"
                        R"("status":{{"reason":"connect timed out","state":"offline"}},)"
                        R"("target":{{"host":"192.168.1.50","port":9100,"type":"tcp"}}}}]}}}})",
                        envelope.ts));
  // An empty list serializes as an empty array.
  EXPECT_EQ(json({{"printers", serialize_printer_list({})}}).dump(), R"({"printers":[]})");
}

}  // namespace
}  // namespace dovrel::protocol
