/*
 * Tests the printer status broadcast. printer_status_changed_payload turns a StatusChange into
 * JSON with sorted keys. run_status_broadcast, spawned on the runtime with a 50 ms interval,
 * probes the registered printers in passes. It publishes a "printer_status_changed" envelope on
 * the context's broadcast when a printer's status changes. StatusLoopTest seeds three printers and
 * subscribes a page before the loop starts. It then changes targets or removes entries through the
 * registry and reads the envelopes in the order they come.
 */
#include "app/status_broadcast.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "json/write.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "runtime/runtime.hpp"
#include "support/pipeline_harness.hpp"
#include "support/private_cupsd.hpp"
#include "support/tcp_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/test_agent.hpp"
#include "ws_server/agent_context.hpp"

namespace dovrel::app {
namespace {

using dovrel::test::next_envelope;
using dovrel::test::tcp_printer;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Keys come out alphabetical, also inside status, where reason comes before state. The target
// shows only as its kind; host, port and queue name are left out.
TEST(StatusBroadcastPayload, KeysComeOutSorted) {
  const printers::StatusChange change{"id-1", "receipt", "Front",
                                      printers::TcpTarget{"10.0.0.5", 9100},
                                      printers::PrinterStatus::offline("paper out")};
  EXPECT_EQ(json::write_compact(printer_status_changed_payload(change)),
            R"({"id":"id-1","kind":"tcp","label":"Front","role":"receipt",)"
            R"("status":{"reason":"paper out","state":"offline"}})");
  const printers::StatusChange usb{"id-2", "kitchen", "Back", printers::UsbTarget{"Kitchen"},
                                   printers::PrinterStatus::online()};
  EXPECT_EQ(json::write_compact(printer_status_changed_payload(usb)),
            R"({"id":"id-2","kind":"usb","label":"Back","role":"kitchen",)"
            R"("status":{"state":"online"}})");
}

// The loop against real printers: a TCP sink, a refusing port and a spooler queue of a
// private cupsd (started before the runtime, whose threads must see its address).
class StatusLoopTest : public ::testing::Test {
 protected:
  // Three printers: a at the TCP sink, b at the refusing port, and c on the cupsd's raw queue
  // "Kitchen".
  void SetUp() override {
    cupsd.add_raw_queue("Kitchen");
    runtime = std::make_unique<runtime::Runtime>(2, 4);
    AgentOptions options = test::test_agent_options(dir.path());
    options.printers = printers::PrinterList{
        tcp_printer("a", "receipt", sink.port(), "Front"),
        tcp_printer("b", "bar", refusing.port(), "Bar"),
        printers::PrinterEntry{"c", "kitchen", "Kitchen", printers::UsbTarget{"Kitchen"}}};
    agent = test::build_test_agent(*runtime, std::move(options));
    registry = agent.registry;
    statuses = agent.status;
    context = agent.context;
    // Subscribed before start(), so the first pass's envelopes reach the page.
    page.emplace(context->broadcast.subscribe());
  }

  // The handle is kept so TearDown can abort the loop.
  void start() { loop = runtime->spawn(run_status_broadcast(*runtime, context, 50ms)); }

  // Aborts the loop before stopping the runtime, then releases the context and the agent.
  void TearDown() override {
    loop.abort();
    runtime->stop();
    context.reset();
    agent = Agent{};
  }

  // The next envelope: a "printer_status_changed" with a fresh id; its payload's text.
  std::string next_change() {
    // With no envelope, a failure is recorded and an empty string returned, which then fails the
    // caller's comparison.
    auto envelope = next_envelope(*page);
    if (!envelope) {
      ADD_FAILURE() << "no envelope came";
      return {};
    }
    EXPECT_EQ(envelope->type, "printer_status_changed");
    EXPECT_THAT(
        envelope->id,
        MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_GT(envelope->ts, 0);
    // Returns the payload as compact text, so tests can compare exact strings.
    return json::write_compact(envelope->payload);
  }

  // Replaces the target of every entry with this id, inside registry->modify. The loop sees the
  // change on a later pass.
  void set_target(const std::string& id, printers::PrinterTarget target) {
    registry->modify([&](printers::PrinterList& printers) {
      for (auto& entry : printers) {
        if (entry.id == id)
          entry.target = target;
      }
    });
  }

  test::PrivateCupsd cupsd;
  test::TempDir dir;
  test::TcpSink sink;
  test::RefusingPort refusing;
  std::shared_ptr<printers::PrinterRegistry> registry;
  std::shared_ptr<printers::StatusManager> statuses;
  std::optional<protocol::StatusBroadcast::Receiver> page;
  std::unique_ptr<runtime::Runtime> runtime;
  Agent agent;
  std::shared_ptr<ws_server::AgentContext> context;
  runtime::TaskHandle loop;
};

// The first pass sends a, b, c in registry order. Pointing b at the sink then gives exactly one
// envelope. Removing a and pointing c at a missing queue makes c's change the next envelope, and a
// produces none.
TEST_F(StatusLoopTest, SendsOneEnvelopePerChangeAndNothingForTheRest) {
  start();
  // The first pass: every printer, in registry order.
  EXPECT_EQ(next_change(), R"({"id":"a","kind":"tcp","label":"Front","role":"receipt",)"
                           R"("status":{"state":"online"}})");
  EXPECT_EQ(next_change(),
            fmt::format(R"({{"id":"b","kind":"tcp","label":"Bar","role":"bar",)"
                        R"("status":{{"reason":"could not connect to 127.0.0.1:{} — )"
                        R"x(Connection refused (os error 111)","state":"offline"}}}})x",
                        refusing.port()));
  EXPECT_EQ(next_change(), R"({"id":"c","kind":"usb","label":"Kitchen","role":"kitchen",)"
                           R"("status":{"state":"online"}})");

  // Passes go on every 50 ms; the next envelope is the next change, whatever came between.
  set_target("b", printers::TcpTarget{"127.0.0.1", sink.port()});
  EXPECT_EQ(next_change(), R"({"id":"b","kind":"tcp","label":"Bar","role":"bar",)"
                           R"("status":{"state":"online"}})");

  // A removed printer is dropped without an envelope.
  registry->modify([](printers::PrinterList& printers) { printers.erase(printers.begin()); });
  // "Nowhere" is not a queue on the private cupsd, so c's probe fails with an OpenPrinter reason.
  set_target("c", printers::UsbTarget{"Nowhere"});
  EXPECT_THAT(next_change(),
              StartsWith(R"({"id":"c","kind":"usb","label":"Kitchen","role":"kitchen",)"
                         R"("status":{"reason":"OpenPrinter('Nowhere') failed: )"));
  // A pass whose first registry snapshot came before the removal keeps the entry until
  // the next pass.
  EXPECT_TRUE(test::eventually([&] { return !statuses->stored("a").has_value(); }));
}

// With no subscriber, passes still run and store statuses; c's stored status shows that at least
// one pass has run.
TEST_F(StatusLoopTest, PassesGoOnWhileNoPageListens) {
  page.reset();
  start();
  EXPECT_TRUE(test::eventually([&] { return statuses->stored("c").has_value(); }));
  page = context->broadcast.subscribe();
  set_target("b", printers::TcpTarget{"127.0.0.1", sink.port()});
  // The first pass's own envelopes may still reach the new page; the change comes after.
  const std::string change = R"({"id":"b","kind":"tcp","label":"Bar","role":"bar",)"
                             R"("status":{"state":"online"}})";
  bool seen = false;
  // Up to four reads: the first pass's three envelopes may still arrive before b's change.
  for (int i = 0; i < 4 && !seen; ++i) {
    seen = next_change() == change;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace dovrel::app
