/*
 * Tests the printer commands add_printer, update_printer, remove_printer, list_printers and
 * check_printer_now, run against a registry file in a temporary data directory and a real queue
 * manager. Each test calls start(), which can seed printers.json first and then builds the agent.
 * It then calls the commands with the fixture's registry, its own StatusManager and the queue
 * manager. Each test checks four things: the returned view or error text, the exact bytes of the
 * registry file, the registry's log lines, and which printer ids have queue workers.
 */
#include "app/printer_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "logging/capture.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "queue/manager.hpp"
#include "queue/store.hpp"
#include "runtime/runtime.hpp"
#include "support/log_lines.hpp"
#include "support/pipeline_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/test_agent.hpp"

namespace dovrel::app {
namespace {

using namespace printers;

using dovrel::test::lines_with;
using dovrel::test::read_file;
using dovrel::test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// Log target of the registry. registry_lines filters the captured logs by it, and registry_line
// builds a whole expected line with it.
constexpr std::string_view kRegistry = "dovrel_print_agent_lib::printers::registry";
// The exact bytes the registry writes for an empty list: two-space indent and no trailing newline.
constexpr std::string_view kEmptyFile = "{\n  \"printers\": []\n}";

// For example, registry_line("printer removed id=dup") gives " INFO
// dovrel_print_agent_lib::printers::registry: printer removed id=dup". A captured line must equal
// this exactly for Contains or IsSupersetOf to match.
std::string registry_line(std::string_view rest) {
  return fmt::format(" INFO {}: {}", kRegistry, rest);
}

// The commands over a registry file in a temporary data directory, with a real queue
// manager whose workers follow the registry.
class PrinterCommandsTest : public ::testing::Test {
 protected:
  // The file is written before the agent is built, so the agent loads those entries. Without an
  // argument, nothing is written first. registry and manager are the agent's own shared instances,
  // so the commands change what its workers follow.
  void start(std::optional<std::string> file = std::nullopt) {
    if (file)
      write_file(path(), *file);
    AgentOptions options = dovrel::test::test_agent_options(dir.path());
    options.worker.idle_wait = std::chrono::hours(1);
    agent = dovrel::test::build_test_agent(runtime, std::move(options));
    registry = agent.registry;
    manager = agent.queue;
  }

  // Drops the fixture's manager pointer and the agent before the runtime is stopped.
  void TearDown() override {
    manager.reset();
    agent = Agent{};
    runtime.stop();
  }

  // The registry file the agent reads and writes. Tests read it back to compare bytes.
  std::filesystem::path path() const { return dir / "printers.json"; }

  // On failure, records a non-fatal expectation carrying the error text and returns a default
  // PrinterView, so the test can carry on.
  PrinterView add(std::string role, std::string label = "Front",
                  PrinterTarget target = TcpTarget{"127.0.0.1", 9100}) {
    auto added = add_printer(*registry, statuses, *manager, std::move(role), std::move(label),
                             std::move(target));
    EXPECT_TRUE(added.has_value()) << added.error();
    return added ? *added : PrinterView{};
  }

  // Only lines containing the registry target, so counts taken before and after a step ignore
  // other modules' logging.
  std::vector<std::string> registry_lines() { return lines_with(logs, kRegistry); }

  logging::testing::CapturedLogs logs;
  test::TempDir dir;
  runtime::Runtime runtime{2, 4};
  Agent agent;
  std::shared_ptr<PrinterRegistry> registry;
  // A StatusManager owned by the fixture, not taken from the agent. Every command gets it, and the
  // statuses it stores are the ones views show.
  StatusManager statuses;
  std::shared_ptr<queue::QueueManager> manager;
};

// A new printer gets a fresh id. Its view shows state unknown because it was never probed, and the
// same view comes back from list_printers.
TEST_F(PrinterCommandsTest, AddedPrinterIsSavedListedAsUnknownAndGetsAWorker) {
  start();
  const PrinterView view = add("receipt", "Front counter", TcpTarget{"printer.local", 9100});
  // Lowercase UUID form: the third group starts with 4, the fourth with 8, 9, a or b.
  EXPECT_THAT(view.id,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Keys come in the fixed order id, role, label, target, status. Doubled braces are fmt escapes
  // for literal braces.
  EXPECT_EQ(json::write_compact(printer_view_to_json(view)),
            fmt::format(R"({{"id":"{}","role":"receipt","label":"Front counter",)"
                        R"("target":{{"type":"tcp","host":"printer.local","port":9100}},)"
                        R"("status":{{"state":"unknown"}}}})",
                        view.id));
  // Compared with write_registry_data's own output for the single entry, so this check does not
  // depend on the file format itself.
  EXPECT_EQ(read_file(path()),
            write_registry_data({PrinterEntry{view.id, "receipt", "Front counter", view.target}}));
  // The registered line names the id, the role and the target kind.
  EXPECT_THAT(registry_lines(),
              testing::Contains(registry_line(
                  fmt::format(R"(printer registered id={} role=receipt kind="tcp")", view.id))));
  // The add also synced the queue manager, which now has exactly one worker, for the new id.
  EXPECT_EQ(manager->worker_printer_ids(), std::vector<std::string>{view.id});
  EXPECT_EQ(list_printers(*registry, statuses), std::vector<PrinterView>{view});
}

// A second add with a taken role is refused with a fixed text. The file bytes, the registry size
// and the single "printer registered" line all stay as they were.
TEST_F(PrinterCommandsTest, RoleMustNotBeTakenExactly) {
  start();
  add("receipt");
  const std::string file = read_file(path());
  auto taken =
      add_printer(*registry, statuses, *manager, "receipt", "Again", TcpTarget{"127.0.0.1", 9101});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "role 'receipt' is already assigned to a printer");
  EXPECT_EQ(read_file(path()), file);
  EXPECT_EQ(registry->snapshot().size(), 1u);
  EXPECT_EQ(logs.count("printer registered"), 1u);

  // Byte for byte: another case or a trailing blank is another role.
  for (const std::string role : {"Receipt", "receipt ", ""}) {
    // "Receipt", "receipt " and "" are each accepted and stored unchanged. The role check compares
    // bytes, with no case folding, trimming or empty-role rule, so the registry grows from 1 to 4.
    EXPECT_EQ(add(role).role, role);
  }
  EXPECT_EQ(registry->snapshot().size(), 4u);
}

// Update and remove both answer "Unknown printer" for an id not in the registry, and leave the
// file and the list unchanged.
TEST_F(PrinterCommandsTest, UnknownIdIsRefusedAndChangesNothing) {
  start();
  const PrinterView view = add("receipt");
  const std::string file = read_file(path());
  // update_printer takes no queue manager; remove_printer does.
  auto updated = update_printer(*registry, statuses, "nope", "Label", UsbTarget{"Q"});
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), "Unknown printer");
  auto removed = remove_printer(*registry, *manager, "nope");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Unknown printer");
  EXPECT_EQ(read_file(path()), file);
  EXPECT_EQ(list_printers(*registry, statuses), std::vector<PrinterView>{view});
}

// The hand-written file holds the id "dup" at positions 0 and 2. update_printer changes only the
// first match, while remove_printer drops every match. Each logs one line naming the id.
TEST_F(PrinterCommandsTest, HandEditedDuplicateIdsUpdateTheFirstAndRemoveAll) {
  start(R"({"printers": [
    {"id": "dup", "role": "a", "label": "First", "target": {"type": "usb", "queue_name": "Q1"}},
    {"id": "other", "role": "b", "label": "Other", "target": {"type": "usb", "queue_name": "Q2"}},
    {"id": "dup", "role": "c", "label": "Second", "target": {"type": "usb", "queue_name": "Q3"}}
  ]})");
  auto updated =
      update_printer(*registry, statuses, "dup", "Renamed", TcpTarget{"127.0.0.1", 9100});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  // The role "a" comes from the stored entry, because update takes only a label and a target.
  EXPECT_EQ(*updated, (PrinterView{"dup", "a", "Renamed", TcpTarget{"127.0.0.1", 9100},
                                   PrinterStatus::unknown()}));
  const PrinterList after_update{{"dup", "a", "Renamed", TcpTarget{"127.0.0.1", 9100}},
                                 {"other", "b", "Other", UsbTarget{"Q2"}},
                                 {"dup", "c", "Second", UsbTarget{"Q3"}}};
  EXPECT_EQ(registry->snapshot(), after_update);
  EXPECT_EQ(read_file(path()), write_registry_data(after_update));

  // One call drops both "dup" entries and leaves only "other".
  ASSERT_TRUE(remove_printer(*registry, *manager, "dup").has_value());
  const PrinterList after_remove{{"other", "b", "Other", UsbTarget{"Q2"}}};
  EXPECT_EQ(registry->snapshot(), after_remove);
  EXPECT_EQ(read_file(path()), write_registry_data(after_remove));
  EXPECT_THAT(registry_lines(), testing::IsSupersetOf({registry_line("printer updated id=dup"),
                                                       registry_line("printer removed id=dup")}));
}

// After the last removal, the file equals kEmptyFile byte for byte and the worker is stopped, with
// exactly one log line saying so.
TEST_F(PrinterCommandsTest, RemovingTheLastPrinterLeavesAnEmptyListAndStopsItsWorker) {
  start();
  const PrinterView view = add("receipt");
  ASSERT_TRUE(remove_printer(*registry, *manager, view.id).has_value());
  EXPECT_EQ(read_file(path()), kEmptyFile);
  EXPECT_THAT(list_printers(*registry, statuses), IsEmpty());
  EXPECT_THAT(manager->worker_printer_ids(), IsEmpty());
  EXPECT_EQ(logs.count("stopping print queue worker for removed printer"), 1u);
}

// RefusingPort gives a port that refuses connections, so the probe stores Offline with a connect
// reason. The USB printer is never probed and stays unknown.
TEST_F(PrinterCommandsTest, ViewsCarryTheStoredStatusInCommandForm) {
  test::RefusingPort refusing;
  start();
  const PrinterView tcp = add("receipt", "Front", TcpTarget{"127.0.0.1", refusing.port()});
  const PrinterView usb = add("kitchen", "Back", UsbTarget{"Kitchen \"2\""});
  // check_printer_now probes the printer and stores the result in statuses.
  ASSERT_TRUE(check_printer_now(*registry, statuses, tcp.id).has_value());

  // An update keeps the stored status until the next probe.
  auto updated = update_printer(*registry, statuses, tcp.id, "Front desk", tcp.target);
  ASSERT_TRUE(updated.has_value()) << updated.error();
  // The update keeps the Offline stored by the probe.
  EXPECT_EQ(updated->status.state, PrinterStatus::State::Offline);

  const auto views = list_printers(*registry, statuses);
  // The raw-string delimiter x lets the text contain the )" sequence. The queue name Kitchen "2"
  // comes out as "Kitchen \"2\"". An offline status carries state, then reason.
  EXPECT_EQ(json::write_compact(printer_views_to_json(views)),
            fmt::format(R"([{{"id":"{}","role":"receipt","label":"Front desk",)"
                        R"("target":{{"type":"tcp","host":"127.0.0.1","port":{}}},)"
                        R"("status":{{"state":"offline","reason":"could not connect to )"
                        R"x(127.0.0.1:{} — Connection refused (os error 111)"}}}},)x"
                        R"({{"id":"{}","role":"kitchen","label":"Back",)"
                        R"x("target":{{"type":"usb","queue_name":"Kitchen \"2\""}},)x"
                        R"("status":{{"state":"unknown"}}}}])",
                        tcp.id, refusing.port(), refusing.port(), usb.id));
  // An empty list of views writes "[]".
  EXPECT_EQ(json::write_compact(printer_views_to_json({})), "[]");
}

// The registry file is replaced by a directory, so every save fails with the same error. Each
// command returns that error, yet its change stays in memory. No worker sync and no registry log
// line follow a failed save.
TEST_F(PrinterCommandsTest, FailedSavesKeepTheChangeInMemoryAndSkipTheWorkerSync) {
  start();
  const PrinterView kept = add("receipt");
  const std::string file = read_file(path());
  std::filesystem::remove(path());
  // A directory at the file's path makes each save fail with "Is a directory".
  std::filesystem::create_directory(path());
  const std::string save_error = "Is a directory (os error 21)";
  // Taken now to show later that refused changes add no registry line.
  const std::size_t lines_before = registry_lines().size();

  auto added = add_printer(*registry, statuses, *manager, "kitchen", "Back", UsbTarget{"Q"});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), save_error);
  const PrinterList listed = registry->snapshot();
  ASSERT_EQ(listed.size(), 2u);
  // The unsaved kitchen entry, appended after the kept printer.
  const PrinterEntry unsaved = listed[1];
  EXPECT_EQ(unsaved.role, "kitchen");
  EXPECT_EQ(registry->find(unsaved.id), unsaved);
  // The worker set is unchanged: the sync is skipped after the failed save.
  EXPECT_EQ(manager->worker_printer_ids(), std::vector<std::string>{kept.id});

  auto updated = update_printer(*registry, statuses, kept.id, "Renamed", kept.target);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), save_error);
  EXPECT_EQ(registry->find(kept.id)->label, "Renamed");

  auto removed = remove_printer(*registry, *manager, kept.id);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), save_error);
  // The kept entry is gone from memory although its save failed. Its worker stays, and no stop
  // line is logged.
  EXPECT_EQ(registry->find(kept.id), std::nullopt);
  EXPECT_EQ(manager->worker_printer_ids(), std::vector<std::string>{kept.id});
  EXPECT_EQ(logs.count("stopping print queue worker"), 0u);
  EXPECT_EQ(registry_lines().size(), lines_before);  // refused changes log nothing

  // The next successful change writes the whole in-memory list and catches the workers up.
  std::filesystem::remove(path());
  // With the directory gone, this add saves the whole in-memory list: the unsaved entry and the
  // new one, without the kept entry. The workers become exactly those two ids.
  const PrinterView later = add("bar");
  EXPECT_EQ(read_file(path()),
            write_registry_data({unsaved, PrinterEntry{later.id, "bar", "Front", later.target}}));
  EXPECT_THAT(manager->worker_printer_ids(), UnorderedElementsAre(unsaved.id, later.id));
  EXPECT_NE(read_file(path()), file);
}

}  // namespace
}  // namespace dovrel::app
