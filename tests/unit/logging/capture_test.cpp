/*
 * Checks the in-test log capture: a CapturedLogs object, built with a filter string or none,
 * records each formatted line that passes it, from any thread, and lets a test list lines in
 * order, count those holding some text, or wait for one. Logging before any capture, or after its
 * object ends, reaches nothing, and a second capture while one lives stops the process.
 */
#include "logging/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace dovrel::logging {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLogs;
using ::testing::MatchesRegex;

TEST(CapturedLogs, RecordsFormattedLinesThatPassItsFilter) {
  info("t", "before any capture");  // no logger and no capture: dropped silently
  // Info applies everywhere; the queue target and those below it also pass debug.
  CapturedLogs logs("info,dovrel_print_agent_lib::queue=debug");
  info("dovrel_print_agent_lib::ws_server", "connected", {display("connection_id", "c-1")});
  debug("dovrel_print_agent_lib::ws_server", "frame");
  debug("dovrel_print_agent_lib::queue::worker", "claimed", {number("attempts", 2)});
  warn("other", "careful", {text("role", "kitchen \"2\""), flag("retry", false)});

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  // A whole match: UTC time with microseconds, the level right-aligned in five characters, then
  // target, message and fields.
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                                     "[0-9]{6}Z  INFO dovrel_print_agent_lib::ws_server: "
                                     "connected connection_id=c-1"));
  EXPECT_TRUE(
      lines[1].ends_with(" DEBUG dovrel_print_agent_lib::queue::worker: claimed attempts=2"));
  // A text field is quoted with its inner quotes escaped; a flag prints as true or false.
  EXPECT_TRUE(lines[2].ends_with("  WARN other: careful role=\"kitchen \\\"2\\\"\" retry=false"));
  EXPECT_EQ(logs.count("dovrel_print_agent_lib::"), 2u);
  EXPECT_EQ(logs.count("before any capture"), 0u);

  EXPECT_TRUE(enabled(Level::Debug, "dovrel_print_agent_lib::queue"));
  // Targets match by whole segments, so "queued" is not below "queue".
  EXPECT_FALSE(enabled(Level::Debug, "dovrel_print_agent_lib::queued"));
}

TEST(CapturedLogs, TakesEventsFromEveryThreadAndWaitsForThem) {
  CapturedLogs logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        debug("t", "tick", {number("thread", t)});
    });
  }
  std::thread late([] {
    std::this_thread::sleep_for(20ms);
    info("t", "finally");
  });
  // Returns once the late line arrives; the joins after it make the tick count final.
  EXPECT_TRUE(logs.wait_for("finally", 30s));
  for (auto& thread : threads)
    thread.join();
  late.join();
  EXPECT_EQ(logs.count("tick"), 2000u);
  // Text that never comes makes wait_for give up after its timeout and return false.
  EXPECT_FALSE(logs.wait_for("never logged", 20ms));
}

TEST(CapturedLogs, EndsWithItsObjectAndAllowsOnlyOneAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    CapturedLogs first;
    EXPECT_DEATH(CapturedLogs second, "only one may exist at a time");
  }
  // With the first capture gone, not even errors are enabled.
  EXPECT_FALSE(enabled(Level::Error, "t"));
  CapturedLogs again("warn");
  info("t", "quiet");
  error("t", "loud");
  // Under the "warn" filter only the error line is kept.
  EXPECT_EQ(again.lines().size(), 1u);
}

}  // namespace
}  // namespace dovrel::logging
