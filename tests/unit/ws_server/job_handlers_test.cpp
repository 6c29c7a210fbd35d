/*
 * Drives the print_job, cancel_job, get_job_status and get_printers handlers through
 * handle_message on an authenticated connection, then checks the reply envelopes, what reached the
 * job queue and the log lines. JobHandlersWithPrinters fills the registry in its constructor,
 * which runs before the authenticating SetUp. Logs are captured only from the point a CapturedLogs
 * is made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"
#include "handler_test_support.hpp"
#include "logging/capture.hpp"
#include "support/log_lines.hpp"

namespace dovrel::ws_server {
namespace {

using logging::testing::CapturedLogs;
using nlohmann::json;
using ::testing::ElementsAre;
using ws_test::frame;

// Each entry is id, role, label and target, as the printers_list reply below shows: role receipt
// maps to p-tcp and kitchen to p-usb, in this registry order.
printers::PrinterList two_printers() {
  return {{"p-tcp", "receipt", "Front till", printers::TcpTarget{"127.0.0.1", 9}},
          {"p-usb", "kitchen", "Kitchen", printers::UsbTarget{"Kitchen_Printer"}}};
}

class JobHandlers : public ws_test::HandlerTest {
 protected:
  void SetUp() override { authenticate(); }

  HandlerOutcome print(std::string_view payload) {
    // Ends the rate window before each submission, so tests that send many frames in a row are
    // judged on content rather than on the rate limit.
    end_rate_window();
    return send(frame("print_job", "j1", payload));
  }

  std::size_t stored_jobs() {
    // Reads back at most 100 jobs from the queue's history; a failed read records a test failure
    // and counts as zero.
    auto jobs =
        ws_test::run_sync(agent.runtime, agent.context->queue->list_history(std::nullopt, 100));
    EXPECT_TRUE(jobs) << jobs.error();
    return jobs ? jobs->size() : 0;
  }
};

class JobHandlersWithPrinters : public JobHandlers {
 protected:
  JobHandlersWithPrinters() {
    agent.registry->modify([](printers::PrinterList& list) { list = two_printers(); });
  }
};

// Payload of an error envelope: a code and a readable message.
json error(std::string_view code, std::string_view message) {
  return json{{"code", code}, {"message", message}};
}

TEST_F(JobHandlersWithPrinters, AnUnreadablePrintJobIsRefusedBeforeTheQueue) {
  struct Case {
    std::string_view payload;
    std::string_view message;
  };
  // AA lacks padding, AB== has non-zero leftover bits, the newline sits inside the text and -_
  // belong to the URL-safe alphabet. An empty string decodes to nothing and fails a later check.
  for (const Case& c : {
           Case{"null", "Missing or invalid print_job fields"},
           Case{R"({"printerRole":"receipt"})", "Missing or invalid print_job fields"},
           Case{R"({"printerRole":7,"bytesBase64":"AA=="})", "Missing or invalid print_job fields"},
           Case{R"({"printerRole":"receipt","bytesBase64":"AA==","jobKind":3})",
                "Missing or invalid print_job fields"},
           Case{R"({"printerRole":"receipt","bytesBase64":"AA"})",
                "bytesBase64 is not valid base64"},
           Case{R"({"printerRole":"receipt","bytesBase64":"AB=="})",
                "bytesBase64 is not valid base64"},
           Case{R"({"printerRole":"receipt","bytesBase64":"AAAA\nAAAA"})",
                "bytesBase64 is not valid base64"},
           Case{R"({"printerRole":"receipt","bytesBase64":"AA-_"})",
                "bytesBase64 is not valid base64"},
           Case{R"({"printerRole":"receipt","bytesBase64":""})", "Print job has no bytes to send"},
       }) {
    const HandlerOutcome outcome = print(c.payload);
    EXPECT_EQ(outcome.envelope.type, "error") << c.payload;
    EXPECT_EQ(outcome.envelope.id, "j1");
    EXPECT_EQ(outcome.envelope.payload, error("bad_request", c.message)) << c.payload;
    // A bad request gets an error reply but leaves the connection open.
    EXPECT_FALSE(outcome.closes());
  }
  EXPECT_EQ(stored_jobs(), 0u);
}

TEST_F(JobHandlersWithPrinters, AJobIsQueuedAndAnsweredWithTheJobMessage) {
  CapturedLogs logs;
  const std::string bytes = "\x1b@hello\n\x1dV\x00";
  // A null idempotencyKey is accepted as no key at all.
  const HandlerOutcome outcome = print(fmt::format(
      R"({{"printerRole":"receipt","bytesBase64":"{}","idempotencyKey":null,"jobKind":"receipt"}})",
      base64_encode(bytes)));
  ASSERT_EQ(outcome.envelope.type, "job_queued") << outcome.envelope.payload.dump();
  EXPECT_EQ(outcome.envelope.id, "j1");
  const json& job = outcome.envelope.payload;
  const std::string job_id = job.at("id");
  // The reply is the stored job: role receipt resolved to p-tcp, no attempts yet out of 5, and
  // jobKind echoed.
  EXPECT_EQ(job, json({{"attempts", 0},
                       {"id", job_id},
                       {"jobKind", "receipt"},
                       {"lastError", nullptr},
                       {"maxAttempts", 5},
                       {"printerId", "p-tcp"},
                       {"role", "receipt"},
                       {"status", "queued"}}));
  EXPECT_EQ(stored_jobs(), 1u);
  // The last line tells that the job was created rather than found under an existing key.
  EXPECT_EQ(test::untimed_lines(logs).back(),
            fmt::format(" INFO dovrel_print_agent_lib::ws_server::handlers: print job enqueued "
                        "connection_id={} job_id={} was_new=true",
                        state.connection_id, job_id));
}

TEST_F(JobHandlersWithPrinters, TheSameIdempotencyKeyGivesTheSameJob) {
  CapturedLogs logs;
  const std::string payload =
      R"({"printerRole":"kitchen","bytesBase64":"AAEC","idempotencyKey":"order-17"})";
  const HandlerOutcome first = print(payload);
  // The second submission with the same key returns the first job instead of storing another.
  // jobKind was left out, so it comes back null.
  const HandlerOutcome second = print(payload);
  ASSERT_EQ(second.envelope.type, "job_queued");
  EXPECT_EQ(first.envelope.payload.at("id"), second.envelope.payload.at("id"));
  EXPECT_EQ(second.envelope.payload.at("jobKind"), nullptr);
  EXPECT_EQ(stored_jobs(), 1u);
  EXPECT_EQ(logs.count("was_new=true"), 1u);
  EXPECT_EQ(logs.count("was_new=false"), 1u);
}

TEST_F(JobHandlersWithPrinters, ARoleWithoutPrinterIsRefusedWithTheQueuesText) {
  CapturedLogs logs;
  // The array is read as role then bytes. Role lookup is case-sensitive, so Receipt finds no
  // printer and the queue's own text is returned under print_job_failed.
  const HandlerOutcome outcome = print(R"(["Receipt","AAAA"])");
  EXPECT_EQ(outcome.envelope.payload,
            error("print_job_failed", "no printer is registered for role 'Receipt'"));
  EXPECT_EQ(outcome.envelope.id, "j1");
  EXPECT_EQ(stored_jobs(), 0u);
  EXPECT_EQ(test::untimed_lines(logs).back(),
            fmt::format(" WARN dovrel_print_agent_lib::ws_server::handlers: print job submission "
                        "rejected connection_id={} reason=no printer is registered for role "
                        "'Receipt'",
                        state.connection_id));
}

TEST_F(JobHandlersWithPrinters, AQueuedJobCanBeCancelledOnce) {
  const std::string job_id =
      print(R"({"printerRole":"receipt","bytesBase64":"AAAA"})").envelope.payload.at("id");
  CapturedLogs logs;
  const HandlerOutcome cancelled =
      send(frame("cancel_job", "c1", fmt::format(R"({{"jobId":"{}"}})", job_id)));
  EXPECT_EQ(cancelled.envelope.type, "job_cancelled");
  EXPECT_EQ(cancelled.envelope.id, "c1");
  EXPECT_EQ(cancelled.envelope.payload, json({{"id", job_id}}));

  const json cannot =
      error("cannot_cancel", "Job is already printing, finished, or does not exist");
  // A second cancel and a cancel of an unknown id get the same cannot_cancel error, so the reply
  // does not tell them apart.
  EXPECT_EQ(
      send(frame("cancel_job", "c2", fmt::format(R"({{"jobId":"{}"}})", job_id))).envelope.payload,
      cannot);
  // A one-element array is accepted as the jobId, unlike the bare string that the next test
  // refuses.
  EXPECT_EQ(send(frame("cancel_job", "c3", R"(["no-such-job"])")).envelope.payload, cannot);
  EXPECT_EQ(logs.count("handlers:"), 3u);  // the three "message received" lines only

  const HandlerOutcome status =
      send(frame("get_job_status", "s1", fmt::format(R"({{"jobId":"{}"}})", job_id)));
  EXPECT_EQ(status.envelope.type, "job_status");
  EXPECT_EQ(status.envelope.id, "s1");
  EXPECT_EQ(status.envelope.payload.at("status"), "cancelled");
}

TEST_F(JobHandlers, JobIdPayloadsAreCheckedAndUnknownJobsNamed) {
  // Both job-id messages share one check: an empty object, a null or numeric jobId and a bare
  // string all give bad_request.
  for (const std::string_view type : {"cancel_job", "get_job_status"}) {
    for (const std::string_view payload : {"{}", R"({"jobId":null})", R"({"jobId":5})", "\"x\""}) {
      end_rate_window();
      const HandlerOutcome outcome = send(frame(type, "q", payload));
      EXPECT_EQ(outcome.envelope.payload, error("bad_request", "Missing or invalid jobId field"))
          << type << " " << payload;
      EXPECT_EQ(outcome.envelope.id, "q");
    }
  }
  // The id is quoted into the message as it is, so its own quotes show unescaped.
  const HandlerOutcome outcome = send(frame("get_job_status", "s2", R"({"jobId":"job 'x'"})"));
  EXPECT_EQ(outcome.envelope.payload, error("job_not_found", "No such job 'job 'x''"));
  EXPECT_EQ(outcome.envelope.id, "s2");
}

TEST_F(JobHandlers, GetPrintersWithNoPrinterGivesAnEmptyList) {
  // The payload is ignored; ts is read back from the envelope because the reply stamps its own
  // time.
  const HandlerOutcome outcome = send(frame("get_printers", "g", "{\"ignored\":true}"));
  EXPECT_EQ(outcome.envelope.type, "printers_list");
  EXPECT_EQ(outcome.envelope.id, "g");
  EXPECT_EQ(
      protocol::write_envelope(outcome.envelope),
      fmt::format(R"({{"type":"printers_list","id":"g","ts":{},"payload":{{"printers":[]}}}})",
                  outcome.envelope.ts));
}

TEST_F(JobHandlersWithPrinters, GetPrintersListsEveryPrinterWithItsStatusInRegistryOrder) {
  // Only p-tcp gets a status; p-usb has none set and is reported as unknown.
  agent.statuses->modify([](printers::StatusManager::Map& map) {
    map["p-tcp"] = printers::PrinterStatus::offline("Connection refused (os error 111)");
  });
  const HandlerOutcome outcome = send(frame("get_printers", "g"));
  // Parsing and dumping again sorts the object keys, so the comparison does not depend on the
  // writer's field order. The array itself keeps registry order.
  EXPECT_EQ(
      json::parse(protocol::write_envelope(outcome.envelope)).at("payload").dump(),
      R"({"printers":[{"id":"p-tcp","kind":"tcp","label":"Front till","role":"receipt",)"
      R"x("status":{"reason":"Connection refused (os error 111)","state":"offline"},)x"
      R"("target":{"host":"127.0.0.1","port":9,"type":"tcp"}},)"
      R"({"id":"p-usb","kind":"usb","label":"Kitchen","role":"kitchen",)"
      R"("status":{"state":"unknown"},"target":{"queue_name":"Kitchen_Printer","type":"usb"}}]})");
}

}  // namespace
}  // namespace dovrel::ws_server
