/*
 * Tests the printer status model: the JSON and log forms of online, unknown and offline statuses,
 * what counts as a change, and status passes over a registry. check_all_printers probes each
 * registered printer, stores the result in a StatusManager, and returns and logs only changes; it
 * also drops stored statuses of removed printers. check_printer_now probes one printer by id. The
 * fixture puts printer a on a listening TCP sink and printer b on a port that refuses connections,
 * so each pass sees one online and one offline printer.
 */
#include "printers/status.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "logging/capture.hpp"
#include "printers/registry.hpp"
#include "support/pipeline_harness.hpp"
#include "support/tcp_sink.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::printers {
namespace {

using dovrel::test::lines_with;
using dovrel::test::tcp_printer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kStatus = "dovrel_print_agent_lib::printers::status";

// The offline reason for a refused connection, with an em dash between the address and the OS
// text.
std::string refused(std::uint16_t port) {
  return fmt::format("could not connect to 127.0.0.1:{} \u2014 Connection refused (os error 111)",
                     port);
}

TEST(PrinterStatusForms, JsonAndLogTexts) {
  struct Case {
    PrinterStatus status;
    std::string websocket;
    std::string command;
    std::string log;
  };
  const std::vector<Case> cases{
      {PrinterStatus::online(), R"({"state":"online"})", R"({"state":"online"})", "Online"},
      {PrinterStatus::unknown(), R"({"state":"unknown"})", R"({"state":"unknown"})", "Unknown"},
      {PrinterStatus::offline("paper out"), R"({"reason":"paper out","state":"offline"})",
       R"({"state":"offline","reason":"paper out"})", R"(Offline { reason: "paper out" })"},
      {PrinterStatus::offline("say \"hi\"\\\t\n\x01"),
       R"({"reason":"say \"hi\"\\\t\n\u0001","state":"offline"})",
       R"({"state":"offline","reason":"say \"hi\"\\\t\n\u0001"})",
       R"(Offline { reason: "say \"hi\"\\\t\n\u{1}" })"},
      {PrinterStatus::offline(""), R"({"reason":"","state":"offline"})",
       R"({"state":"offline","reason":""})", R"(Offline { reason: "" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write_compact(status_to_json(c.status)), c.websocket);
    EXPECT_EQ(json::write_compact(status_to_command_json(c.status)), c.command);
    EXPECT_EQ(status_log_text(c.status), c.log);
    EXPECT_EQ(status_log_text(std::optional<PrinterStatus>(c.status)), "Some(" + c.log + ")");
  }
  EXPECT_EQ(status_log_text(std::optional<PrinterStatus>()), "None");
}

// Reasons are compared case-sensitively, and a missing previous status counts as a change.
TEST(PrinterStatusForms, ChangeMeansNewStateOrNewReason) {
  const auto offline = PrinterStatus::offline("refused");
  EXPECT_TRUE(status_changed(std::nullopt, PrinterStatus::online()));
  EXPECT_TRUE(status_changed(PrinterStatus::online(), offline));
  EXPECT_TRUE(status_changed(offline, PrinterStatus::offline("Refused")));
  EXPECT_FALSE(status_changed(offline, PrinterStatus::offline("refused")));
  EXPECT_FALSE(status_changed(PrinterStatus::online(), PrinterStatus::online()));
}

class StatusPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both printers point at local ports from the test helpers, so the first pass finds a online
    // and b offline.
    registry = std::make_shared<PrinterRegistry>(
        dir / "printers.json", PrinterList{tcp_printer("a", "receipt", sink.port(), "Front"),
                                           tcp_printer("b", "kitchen", refusing.port(), "Back")});
  }

  // Replaces the target of each entry with that id through modify; this callback returns nothing.
  void set_target(const std::string& id, PrinterTarget target) {
    registry->modify([&](PrinterList& printers) {
      for (PrinterEntry& entry : printers) {
        if (entry.id == id)
          entry.target = target;
      }
    });
  }

  std::string change_line(std::string_view rest) {
    return fmt::format(" INFO {}: printer status changed {}", kStatus, rest);
  }

  // Declared first, so it is constructed before and destroyed after the other members, capturing
  // lines from SetUp through teardown.
  logging::testing::CapturedLogs logs;
  test::TempDir dir;
  test::TcpSink sink;
  test::RefusingPort refusing;
  std::shared_ptr<PrinterRegistry> registry;
  StatusManager statuses;
};

TEST_F(StatusPassTest, FirstPassReportsEveryPrinterThenOnlyChanges) {
  // Before any pass, a printer with no stored status reads as unknown.
  EXPECT_EQ(status_of(statuses, "a"), PrinterStatus::unknown());

  // Each change carries id, role, label, target and the new status, in registry order.
  const auto first = check_all_printers(*registry, statuses);
  const PrinterStatus b_offline = PrinterStatus::offline(refused(refusing.port()));
  EXPECT_EQ(
      first,
      (std::vector<StatusChange>{
          {"a", "receipt", "Front", TcpTarget{"127.0.0.1", sink.port()}, PrinterStatus::online()},
          {"b", "kitchen", "Back", TcpTarget{"127.0.0.1", refusing.port()}, b_offline}}));
  EXPECT_EQ(status_of(statuses, "a"), PrinterStatus::online());
  EXPECT_EQ(status_of(statuses, "b"), b_offline);
  EXPECT_THAT(
      lines_with(logs, kStatus),
      ElementsAre(
          change_line(
              R"(id=a role=receipt label=Front kind="tcp" previous=None new_status=Online)"),
          change_line(fmt::format(R"(id=b role=kitchen label=Back kind="tcp" previous=None )"
                                  R"(new_status=Offline {{ reason: "{}" }})",
                                  refused(refusing.port())))));

  // The same reason again is no news.
  EXPECT_THAT(check_all_printers(*registry, statuses), IsEmpty());
  EXPECT_EQ(lines_with(logs, kStatus).size(), 2u);

  // Another reason is.
  test::RefusingPort elsewhere;
  // Moving b to another refusing port changes only the port inside its reason. That is enough to
  // count as a change and to log both previous and new.
  set_target("b", TcpTarget{"127.0.0.1", elsewhere.port()});
  const auto moved = check_all_printers(*registry, statuses);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].status, PrinterStatus::offline(refused(elsewhere.port())));
  EXPECT_EQ(lines_with(logs, kStatus).back(),
            change_line(fmt::format(R"(id=b role=kitchen label=Back kind="tcp" )"
                                    R"(previous=Some(Offline {{ reason: "{}" }}) )"
                                    R"(new_status=Offline {{ reason: "{}" }})",
                                    refused(refusing.port()), refused(elsewhere.port()))));

  // Pointing b at the sink brings it back online as the only change.
  set_target("b", TcpTarget{"127.0.0.1", sink.port()});
  const auto back = check_all_printers(*registry, statuses);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].id, "b");
  EXPECT_EQ(back[0].status, PrinterStatus::online());
}

// Removal is not reported as a change. The stored entry goes at the next pass, and status_of then
// falls back to unknown.
TEST_F(StatusPassTest, RemovedPrintersLoseTheirStatusAtTheNextPassWithoutAChange) {
  check_all_printers(*registry, statuses);
  registry->modify([](PrinterList& printers) { printers.erase(printers.begin()); });
  // Until the next pass the removed printer keeps its entry.
  EXPECT_EQ(statuses.stored("a"), PrinterStatus::online());

  EXPECT_THAT(check_all_printers(*registry, statuses), IsEmpty());
  EXPECT_EQ(statuses.stored("a"), std::nullopt);
  EXPECT_EQ(status_of(statuses, "a"), PrinterStatus::unknown());
  EXPECT_EQ(status_of(statuses, "b"), PrinterStatus::offline(refused(refusing.port())));

  registry->modify([](PrinterList& printers) { printers.clear(); });
  EXPECT_THAT(check_all_printers(*registry, statuses), IsEmpty());
  EXPECT_EQ(statuses.stored("b"), std::nullopt);
  EXPECT_EQ(lines_with(logs, kStatus).size(), 2u);
}

TEST_F(StatusPassTest, OnDemandCheckStoresWhatItFindsAndLogsOnlyChanges) {
  // An unknown id fails with the text Unknown printer and stores nothing.
  auto unknown = check_printer_now(*registry, statuses, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unknown printer");
  EXPECT_EQ(statuses.stored("nope"), std::nullopt);

  auto first = check_printer_now(*registry, statuses, "b");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, PrinterStatus::offline(refused(refusing.port())));
  // The on-demand log line is marked as such and leaves out label and kind, unlike the line a pass
  // writes.
  EXPECT_THAT(lines_with(logs, kStatus),
              ElementsAre(fmt::format(" INFO {}: printer status changed (on-demand check) id=b "
                                      R"(role=kitchen previous=None new_status=Offline {{ reason: )"
                                      R"("{}" }})",
                                      kStatus, refused(refusing.port()))));

  // A repeated check with the same result returns it again but logs nothing new.
  auto again = check_printer_now(*registry, statuses, "b");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(lines_with(logs, kStatus).size(), 1u);

  // The next pass compares against what the check stored: only "a" is new.
  const auto changes = check_all_printers(*registry, statuses);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].id, "a");
}

}  // namespace
}  // namespace dovrel::printers
