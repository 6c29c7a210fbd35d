/*
 * Runs run_update_check through a FakeComponent on a two-by-two Runtime and checks each path a run
 * can take, using the captured info lines and the component's recorded calls. The paths are:
 * settings that disable it, address parsing, a full install and restart, a failure at each step,
 * an update that could not be started and its skipped version, an end that meets the restart, and
 * a run that meets another still in flight. The fixture builds a fresh AppHandle per run from its
 * own flag, data_dir and end_gate, so a test sets those fields before calling run(). Logs pile up
 * over a whole test, so tests with several runs compare only lines_since a count taken first.
 */
#include "updater/run.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_component.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "support/log_lines.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The blanks and line feed around the text let the settings test show that the component receives
// the key trimmed, as "a-key-text".
constexpr std::string_view kKey = "  a-key-text\n";
constexpr std::string_view kEndpoint = "https://updates.example/downloads/latest.json";
// How the log prints kEndpoint once parsed as a URL; checking_line joins such forms with ", "
// inside square brackets.
constexpr std::string_view kEndpointForm =
    R"(Url { scheme: "https", user: None, host: "updates.example", port: None, )"
    R"(path: "/downloads/latest.json", query: None, fragment: None })";

// Builds an info line in the untimed form lines() returns: a leading space, level, target, message
// and fields, with fields defaulting to the tray trigger that every run() uses.
std::string line(std::string_view message, std::string_view fields = R"(trigger="tray_menu")") {
  return fmt::format(" INFO dovrel_print_agent_lib::updater: {} {}", message, fields);
}
// The first line that every run not disabled logs, naming the endpoints it parsed.
std::string checking_line(std::string_view endpoints = kEndpointForm) {
  return line("checking for signed updates",
              fmt::format(R"(trigger="tray_menu" endpoints=[{}])", endpoints));
}

class UpdateRunTest : public ::testing::Test {
 protected:
  // Blocks in run_sync until the tray-triggered check ends and returns its Status; the runtime,
  // flag, data_dir and end_gate stay the same across calls within a test, only the component and
  // settings change.
  Status run(std::shared_ptr<test::FakeComponent> component, std::string_view key = kKey,
             std::string_view endpoints = kEndpoint) {
    AppHandle app{std::move(component), &runtime, key, endpoints, "0.1.0"};
    app.data_dir = data_dir;
    app.end_gate = end_gate;
    return dovrel::test::run_sync(runtime,
                                  run_update_check(app, in_flight, UpdateTrigger::tray_menu));
  }
  std::vector<std::string> lines() const { return dovrel::test::untimed_lines(logs); }
  // The lines logged since `lines()` had `count` of them.
  std::vector<std::string> lines_since(std::size_t count) const {
    // count must not exceed the current number of lines; for example 3 lines taken before and 5
    // now gives the last 2.
    auto all = lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
  }

  logging::testing::CapturedLogs logs{"info"};
  runtime::Runtime runtime{2, 2};
  std::shared_ptr<UpdateInFlight> in_flight = std::make_shared<UpdateInFlight>(false);
  std::filesystem::path data_dir;  // none: the runs remember nothing across processes
  EndGate* end_gate = nullptr;     // none: nothing else ends the process
};

// Each case blanks the key (the U+3000 and U+00A0 spaces count as blank too) or leaves no parsable
// address; the run still returns success, logs only the disabled line, calls nothing on the
// component and leaves the flag clear.
TEST_F(UpdateRunTest, ABlankKeyOrNoUsableAddressDisablesTheRun) {
  const std::string disabled =
      line("updater disabled: DOVREL_UPDATER_PUBLIC_KEY / DOVREL_UPDATER_ENDPOINTS not configured");
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"", kEndpoint},
      {" \n\t\r\n \u3000\u00a0", kEndpoint},
      {kKey, ""},
      {kKey, " ,;\n , ;;\n\t"},
      {kKey, "no address here; /downloads/latest.json, https://"},
  };
  for (const auto& [key, endpoints] : cases) {
    auto component = std::make_shared<test::FakeComponent>();
    // Taken per case because every case logs into the same capture.
    const std::size_t before = lines().size();
    EXPECT_TRUE(run(component, key, endpoints));
    EXPECT_THAT(lines_since(before), ElementsAre(disabled))
        << '"' << key << "\" / \"" << endpoints << '"';
    EXPECT_THAT(component->calls(), IsEmpty());
    EXPECT_FALSE(in_flight->load());
  }
}

// The text mixes a line feed, a semicolon and a comma as separators with blanks around them; "not
// an address" is dropped, leaving two endpoints.
TEST_F(UpdateRunTest, AddressesAreSplitAtLineFeedsCommasAndSemicolonsAndTheUnparsableDropped) {
  auto component = std::make_shared<test::FakeComponent>();
  EXPECT_TRUE(
      run(component, kKey,
          fmt::format("not an address\n {} ;\n, https://b.example:8443/m.json?x=1#f", kEndpoint)));
  // Unlike kEndpointForm, this parsed form shows port, query and fragment as Some.
  const std::string second =
      R"(Url { scheme: "https", user: None, host: "b.example", port: Some("8443"), )"
      R"(path: "/m.json", query: Some("x=1"), fragment: Some("f") })";
  // The default FakeComponent offers nothing, so the run logs only the checking line and "no
  // update available".
  EXPECT_THAT(lines(), ElementsAre(checking_line(fmt::format("{}, {}", kEndpointForm, second)),
                                   line("no update available")));
  const auto settings = component->settings();
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->endpoints.size(), 2u);
  // Each endpoint keeps its text as written, trimmed of the surrounding blanks, while the log
  // shows the parsed form.
  EXPECT_EQ(settings->endpoints[0].text, kEndpoint);
  EXPECT_EQ(settings->endpoints[1].text, "https://b.example:8443/m.json?x=1#f");
  // The component gets the key trimmed and the application's version.
  EXPECT_EQ(settings->public_key, "a-key-text");
  EXPECT_EQ(settings->current_version, "0.1.0");
  EXPECT_FALSE(in_flight->load());
}

TEST_F(UpdateRunTest, AnUpdateIsDownloadedVerifiedInstalledAndTheAppRestarted) {
  // Empty step names make no step fail; the offered version shows up in the "update available"
  // line.
  auto script = test::FakeComponent::Script::failing_at("", "", {"0.2.0-rc.1"});
  // Each pair is a chunk size and a content length, and the logged total adds up the sizes: 16384,
  // 32768, then 40000, then 5 more make 40005, a chunk with no length, so that progress line omits
  // content_length.
  script.chunks = {{16384, 40000}, {16384, 40000}, {7232, 40000}, {5, std::nullopt}};
  auto component = std::make_shared<test::FakeComponent>(script);
  EXPECT_TRUE(run(component));
  EXPECT_THAT(
      lines(),
      ElementsAre(checking_line(),
                  line("update available; downloading and installing",
                       R"(trigger="tray_menu" version=0.2.0-rc.1)"),
                  line("update download progress",
                       R"(trigger="tray_menu" downloaded=16384 content_length=40000)"),
                  line("update download progress",
                       R"(trigger="tray_menu" downloaded=32768 content_length=40000)"),
                  line("update download progress",
                       R"(trigger="tray_menu" downloaded=40000 content_length=40000)"),
                  line("update download progress", R"(trigger="tray_menu" downloaded=40005)"),
                  line("update download finished"), line("update installed; restarting app")));
  EXPECT_THAT(component->calls(),
              ElementsAre("make", "check", "download", "verify", "install", "restart"));
}

// Each case lists the calls up to and including the one that fails; the run's error is the
// component's "refused" text unchanged, and the lines after checking show how far it got.
TEST_F(UpdateRunTest, AnErrorAtAnyStepEndsTheRunWithItAndClearsTheFlag) {
  struct Case {
    std::vector<std::string> calls;  // the last one fails
    std::vector<std::string> lines_after_checking;
  };
  const std::string available =
      line("update available; downloading and installing", R"(trigger="tray_menu" version=0.2.0)");
  const std::string finished = line("update download finished");
  // "update available" appears only once check has succeeded and "download finished" only once
  // download has; a failed install logs neither "installed" nor anything after.
  const std::vector<Case> cases{
      {{"make"}, {}},
      {{"make", "check"}, {}},
      {{"make", "check", "download"}, {available}},
      {{"make", "check", "download", "verify"}, {available, finished}},
      {{"make", "check", "download", "verify", "install"}, {available, finished}},
  };
  for (const Case& c : cases) {
    auto component = std::make_shared<test::FakeComponent>(
        test::FakeComponent::Script::failing_at(c.calls.back(), "refused"));
    const std::size_t before = lines().size();
    const Status ran = run(component);
    ASSERT_FALSE(ran) << c.calls.back();
    EXPECT_EQ(ran.error(), "refused");
    EXPECT_EQ(component->calls(), c.calls);
    std::vector<std::string> expected{checking_line()};
    expected.insert(expected.end(), c.lines_after_checking.begin(), c.lines_after_checking.end());
    EXPECT_EQ(lines_since(before), expected) << c.calls.back();
    // The next run passes the guard again.
    EXPECT_FALSE(in_flight->load()) << c.calls.back();
  }
}

// When restart fails, the run calls put_back, returns the start error itself and logs it as the
// error field of the put-back line.
TEST_F(UpdateRunTest, AnUpdateThatCannotStartIsPutBackAndItsVersionIsNotInstalledAgain) {
  const std::string exec_error =
      "could not start the updated program /opt/agent: Exec format error (os error 8)";
  auto component = std::make_shared<test::FakeComponent>(
      test::FakeComponent::Script::failing_at("restart", exec_error));
  const std::string available =
      line("update available; downloading and installing", R"(trigger="tray_menu" version=0.2.0)");
  const std::string put_back =
      line("the updated program could not be started; the previous program was put back",
           R"(trigger="tray_menu" error=)" + exec_error);
  const std::vector<std::string> installing{"make",    "check",   "download", "verify",
                                            "install", "restart", "put_back"};

  const Status ran = run(component);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), exec_error);
  EXPECT_EQ(component->calls(), installing);
  EXPECT_THAT(lines(), ElementsAre(checking_line(), available, line("update download finished"),
                                   line("update installed; restarting app"), put_back));
  EXPECT_FALSE(in_flight->load());

  // The same version again: found and left alone, without an error.
  std::size_t before = lines().size();
  // Same component, same offered 0.2.0: only make and check are called, hence two more calls, and
  // the run succeeds; data_dir is empty here, so the skip is remembered within this process.
  EXPECT_TRUE(run(component));
  EXPECT_THAT(
      lines_since(before),
      ElementsAre(checking_line(),
                  line("update skipped: this version was installed and could not be started",
                       R"(trigger="tray_menu" version=0.2.0)")));
  EXPECT_EQ(component->calls().size(), installing.size() + 2);
  EXPECT_FALSE(in_flight->load());

  // A newer one is installed.
  component->offer({"0.2.1"});
  // Reused here as a count of calls rather than of lines.
  before = component->calls().size();
  EXPECT_FALSE(run(component));
  const auto calls = component->calls();
  EXPECT_EQ(
      std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
      installing);
}

// A Quit or a stop signal that came while the update was being fetched or installed ends
// the agent, and the installed program is the one that the next start runs.
TEST_F(UpdateRunTest, OnceTheAgentHasBegunToEndTheRestartStartsNothingAndPutsNothingBack) {
  EndGate gate;
  end_gate = &gate;
  // begin returns true when it starts the end; the run then stops after install, reports success
  // and calls neither restart nor put_back.
  ASSERT_TRUE(gate.begin());
  auto component =
      std::make_shared<test::FakeComponent>(test::FakeComponent::Script::failing_at("", ""));
  EXPECT_TRUE(run(component));
  EXPECT_THAT(component->calls(), ElementsAre("make", "check", "download", "verify", "install"));
  // Nothing after the announcement: the end's own line is the last of the log.
  EXPECT_EQ(lines().back(), line("update installed; restarting app"));
  EXPECT_FALSE(in_flight->load());
}

// No end begins while the exec runs: either the new program replaces the process, or the
// exec failed, the previous program is put back, and the end that waited goes ahead.
TEST_F(UpdateRunTest, AnEndThatComesWhileTheRestartRunsWaitsForItsOutcome) {
  EndGate gate;
  end_gate = &gate;
  auto component = std::make_shared<test::FakeComponent>(
      test::FakeComponent::Script::failing_at("restart", "could not start it"));
  std::thread end;
  std::atomic<bool> end_answered{false};
  // Starts true so the expectation fails if the restart callback never ran.
  bool answered_during_restart = true;
  bool end_began = false;
  // The callback runs inside the restart step: it starts an end on another thread, gives it 200
  // ms, then records whether begin had returned; it must not have, as begin stays blocked until
  // the failed restart has been put back.
  component->during_restart([&] {
    end = std::thread([&] {
      end_began = gate.begin();
      end_answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answered_during_restart = end_answered.load();
  });
  EXPECT_FALSE(run(component));
  // Joined only after the run has returned, when begin can have returned too.
  end.join();
  EXPECT_FALSE(answered_during_restart) << "the end began while the exec ran";
  EXPECT_TRUE(end_began);
  EXPECT_EQ(component->calls().back(), "put_back");
}

// What a new process finds in the data directory about a version that could not be started.
TEST_F(UpdateRunTest, OnlyTheRecordedVersionIsSkippedAndARecordThatSaysNothingCountsAsNone) {
  const dovrel::test::TempDir dir;
  data_dir = dir.path();
  // The file in data_dir that holds the version which could not be started, as a new process would
  // find it.
  const std::filesystem::path record = dir / "unstartable_update";
  const std::string skipped =
      line("update skipped: this version was installed and could not be started",
           R"(trigger="tray_menu" version=0.2.0)");
  const std::vector<std::string> skipping{"make", "check"};
  const std::vector<std::string> installing{"make",   "check",   "download",
                                            "verify", "install", "restart"};
  const std::vector<std::string> installed{
      line("update available; downloading and installing", R"(trigger="tray_menu" version=0.2.0)"),
      line("update download finished"), line("update installed; restarting app")};
  // The warning for a record that cannot be read, carrying the record's path and the reason.
  const auto unreadable = [&](std::string_view error) {
    return fmt::format(
        " WARN dovrel_print_agent_lib::updater: the record of an update that could not be started "
        "is unreadable and counts as none path={} error={}",
        record.string(), error);
  };
  // The warning comes first, then the same three lines as a normal install.
  const auto with_first = [&](std::string warning) {
    std::vector<std::string> logged{std::move(warning)};
    logged.insert(logged.end(), installed.begin(), installed.end());
    return logged;
  };
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: a directory in the file's place
    std::vector<std::string> calls;
    std::vector<std::string> logged;  // after the checking line
    // Whether the record file still exists after the run.
    bool kept;
  };
  // Only a record naming exactly the offered 0.2.0 skips it; a record naming the running 0.1.0 is
  // removed after the install, and an unreadable record is kept but ignored.
  const std::vector<Case> cases{
      {"the same version", "0.2.0\n", skipping, {skipped}, true},
      // The server went back to an earlier release, which is not known not to start.
      {"a later version", "0.3.0\n", installing, installed, true},
      // No update can offer it any more: the record is done with.
      {"the running version", "0.1.0\n", installing, installed, false},
      {"no version", "0.2.0 and more\n", installing, with_first(unreadable("it names no version")),
       true},
      {"a directory", std::nullopt, installing,
       with_first(unreadable("Is a directory (os error 21)")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all clears either a file or the directory that the previous case left.
    std::filesystem::remove_all(record);
    if (c.content)
      dovrel::test::write_file(record, *c.content);
    else
      std::filesystem::create_directory(record);
    // Nothing fails, so restart succeeds here and each installing run returns success.
    auto component =
        std::make_shared<test::FakeComponent>(test::FakeComponent::Script::failing_at("", ""));
    const std::size_t before = lines().size();
    EXPECT_TRUE(run(component));
    EXPECT_EQ(component->calls(), c.calls);
    std::vector<std::string> logged{checking_line()};
    logged.insert(logged.end(), c.logged.begin(), c.logged.end());
    EXPECT_EQ(lines_since(before), logged);
    EXPECT_EQ(std::filesystem::exists(record), c.kept);
  }
}

TEST_F(UpdateRunTest, AVersionThatCannotBeRecordedIsAWarningAndStillSkippedInThisProcess) {
  const dovrel::test::TempDir dir;
  // A directory that was never created, so writing the record fails with "No such file or
  // directory".
  data_dir = dir / "gone";
  const std::string exec_error = "could not start the updated program /opt/agent: no";
  auto component = std::make_shared<test::FakeComponent>(
      test::FakeComponent::Script::failing_at("restart", exec_error));
  // The run still returns the start error; the failed record becomes the last, warning, line.
  const Status ran = run(component);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), exec_error);
  const std::string warning = lines().back();
  EXPECT_THAT(warning, ::testing::StartsWith(
                           " WARN dovrel_print_agent_lib::updater: a later start may install the "
                           "update that could not be started again trigger=\"tray_menu\" "
                           "error=could not record the update that could not be started: "));
  EXPECT_THAT(warning, ::testing::EndsWith("No such file or directory (os error 2)"));

  // The version is skipped in this process even though it could not be written down.
  EXPECT_TRUE(run(component));
  EXPECT_EQ(lines().back(),
            line("update skipped: this version was installed and could not be started",
                 R"(trigger="tray_menu" version=0.2.0)"));
}

// put_back fails too: the run returns the restart error, not the put_back one, and the put_back
// error goes into the warning.
TEST_F(UpdateRunTest, APreviousProgramThatCannotBePutBackIsAWarningAndTheRunEndsWithTheStartError) {
  auto script = test::FakeComponent::Script::failing_at("restart", "could not start it");
  script.put_back =
      fail("could not put the previous program back in place of /opt/agent: no space");
  auto component = std::make_shared<test::FakeComponent>(script);
  const Status ran = run(component);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "could not start it");
  EXPECT_EQ(lines().back(),
            " WARN dovrel_print_agent_lib::updater: the updated program could not be started and "
            "the previous program could not be put back trigger=\"tray_menu\" error=could not put "
            "the previous program back in place of /opt/agent: no space");
  EXPECT_FALSE(in_flight->load());
}

// The first run, triggered at start-up, is held inside check with the flag set; a tray run
// meanwhile must return success, call nothing and leave the flag set.
TEST_F(UpdateRunTest, ASecondRunWhileOneIsInFlightIsSkippedAndLeavesTheFlagToTheFirst) {
  auto component = std::make_shared<test::FakeComponent>();
  component->hold_check();
  AppHandle app{component, &runtime, kKey, kEndpoint, "0.1.0"};
  auto first = std::make_shared<std::promise<Status>>();
  auto first_done = first->get_future();
  // The coroutine takes its arguments by value so that they live in its frame while it is
  // suspended, after the spawning lambda is gone.
  runtime.spawn([](AppHandle a, std::shared_ptr<UpdateInFlight> flag,
                   std::shared_ptr<std::promise<Status>> done) -> asio::awaitable<void> {
    auto running = run_update_check(a, flag, UpdateTrigger::startup);
    done->set_value(co_await std::move(running));
  }(app, in_flight, first));
  // Waits until the first run is inside check, so the flag is certain to be set before the second
  // run.
  ASSERT_TRUE(component->wait_check_held());

  EXPECT_TRUE(run(component));
  EXPECT_TRUE(in_flight->load());
  // Still only the first run's two calls: the skipped run never reached the component.
  EXPECT_EQ(component->calls(), (std::vector<std::string>{"make", "check"}));

  component->release_check();
  // Bounded by kTestDeadline so a run that never finishes fails the test instead of hanging it.
  ASSERT_EQ(first_done.wait_for(dovrel::test::kTestDeadline), std::future_status::ready);
  EXPECT_TRUE(first_done.get());
  EXPECT_FALSE(in_flight->load());
  const std::string skipped = line("update check skipped: another update run is already in flight");
  EXPECT_THAT(lines(),
              ElementsAre(line("checking for signed updates",
                               fmt::format(R"(trigger="startup" endpoints=[{}])", kEndpointForm)),
                          skipped, line("no update available", R"(trigger="startup")")));

  // Now a new run goes past the guard.
  EXPECT_TRUE(run(component));
  // The new run adds its own make and check to the first run's two.
  EXPECT_EQ(component->calls().size(), 4u);
}

}  // namespace
}  // namespace dovrel::updater
