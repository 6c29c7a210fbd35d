#include "logging/budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "support/run_sync.hpp"

namespace dovrel::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using Clock = LineBudget::Clock;

const Clock::time_point t0{1h};
const std::chrono::sys_days day1{std::chrono::year{2024} / 5 / 1};

// How many of `count` lines of `bytes` with `message` at `at` are written.
int written(LineBudget& budget, std::string_view message, int count, Clock::time_point at,
            std::size_t bytes = 100, std::chrono::sys_days day = day1) {
  int passed = 0;
  for (int i = 0; i < count; ++i)
    passed += budget.admit(message, bytes, at, day).write ? 1 : 0;
  return passed;
}

TEST(LineBudget, WritesABurstThenTheRateAndNoMoreThanABurstAfterAQuietSpell) {
  LineBudget budget({.bytes_per_second = 1'000,
                     .burst_bytes = 2'000,
                     .first_lines_per_message = 0,
                     .window = 1s,
                     .day_share_bytes = 1'000'000});
  struct Step {
    Clock::duration at;
    int lines;
    int expected;
  };
  const std::vector<Step> steps{
      {0ms, 25, 20},     // the burst: 2,000 bytes of 100-byte lines
      {100ms, 5, 1},     // 100 bytes come back in 100 ms
      {1100ms, 15, 10},  // and 1,000 in a second
      {1h, 30, 20},      // never more than the burst, however long the quiet
  };
  for (const Step& step : steps)
    EXPECT_EQ(written(budget, "m", step.lines, t0 + step.at), step.expected) << step.at.count();
}

TEST(LineBudget, TheFirstLinesOfEachMessageInAWindowPassWhenTheBucketIsEmptyAndRepayItLater) {
  LineBudget budget({.bytes_per_second = 1'000,
                     .burst_bytes = 1'000,
                     .first_lines_per_message = 3,
                     .window = 1s,
                     .day_share_bytes = 1'000'000});
  EXPECT_EQ(written(budget, "a", 12, t0), 10);        // the bucket's 1,000 bytes
  EXPECT_EQ(written(budget, "b", 5, t0), 3);          // its first lines, into debt: -300
  EXPECT_EQ(written(budget, "c", 5, t0 + 200ms), 3);  // -300 + 200 - 300 = -400
  // 500 bytes later the debt is repaid and one line's worth is left.
  EXPECT_EQ(written(budget, "a", 5, t0 + 700ms), 1);
  // A new window of each message: its first lines again.
  EXPECT_EQ(written(budget, "b", 5, t0 + 1s), 3);
  EXPECT_EQ(written(budget, "a", 5, t0 + 1s), 3);

  // However many messages take their first lines, the debt stays within one burst: two
  // seconds later the bucket is full again.
  for (int m = 0; m < 40; ++m)
    written(budget, "many-" + std::to_string(m), 3, t0 + 2s);
  EXPECT_EQ(written(budget, "c", 15, t0 + 4s), 10);
}

TEST(LineBudget, PastTheDaysShareLinesAreOnlyCountedUntilTheNextDay) {
  LineBudget budget({.bytes_per_second = 1e9,
                     .burst_bytes = 1e9,
                     .first_lines_per_message = 3,
                     .window = 1s,
                     .day_share_bytes = 1'000});
  EXPECT_EQ(written(budget, "a", 10, t0), 10);
  // Even the first line of another message, and even one that would still fit.
  const LineBudget::Admission over = budget.admit("b", 100, t0 + 1s, day1);
  EXPECT_FALSE(over.write);
  EXPECT_TRUE(over.day_share_used_up);
  const LineBudget::Admission small = budget.admit("c", 1, t0 + 2s, day1);
  EXPECT_FALSE(small.write);
  EXPECT_FALSE(small.day_share_used_up);  // told once

  const std::chrono::sys_days day2 = day1 + std::chrono::days{1};
  EXPECT_EQ(written(budget, "b", 10, t0 + 3s, 100, day2), 10);
  EXPECT_TRUE(budget.admit("b", 100, t0 + 3s, day2).day_share_used_up);
}

TEST(LineBudget, TheLinesLeftOutAreToldPerMessageOnceAWindowHasPassedSinceTheFirst) {
  LineBudget budget({.bytes_per_second = 0,
                     .burst_bytes = 0,
                     .first_lines_per_message = 1,
                     .window = 1s,
                     .day_share_bytes = 1'000'000});
  EXPECT_FALSE(budget.take_summary(t0 + 1h).has_value());  // nothing left out

  std::vector<bool> owed;
  for (const std::string_view message : {"a", "a", "a", "b", "a", "b", "b"})
    owed.push_back(budget.admit(message, 10, t0 + 300ms, day1).summary_owed);
  // The first of each message is written; the first line left out makes a summary owed.
  EXPECT_EQ(owed, (std::vector<bool>{false, true, false, false, false, false, false}));
  EXPECT_EQ(budget.summary_due(), t0 + 1300ms);

  EXPECT_FALSE(budget.take_summary(t0 + 1299ms).has_value());
  const auto summary = budget.take_summary(t0 + 1300ms);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->left_out, 5u);
  EXPECT_THAT(summary->by_message, ElementsAre(Pair("a", 3u), Pair("b", 2u)));
  EXPECT_FALSE(budget.take_summary(t0 + 1h).has_value());  // told once

  // The next line left out owes the next summary, a window after it.
  EXPECT_TRUE(budget.admit("b", 10, t0 + 5s, day1).write);  // the first of a new window
  EXPECT_TRUE(budget.admit("b", 10, t0 + 5s, day1).summary_owed);
  EXPECT_EQ(budget.summary_due(), t0 + 6s);
  const auto next = budget.take_summary(t0 + 6s);
  ASSERT_TRUE(next.has_value());
  EXPECT_THAT(next->by_message, ElementsAre(Pair("b", 1u)));
}

constexpr std::string_view kTarget = "dovrel_print_agent_lib::test";

TEST(LogBudget, WritesWhatItAdmitsAndTellsWhatItLeftOutWithoutAFurtherLine) {
  testing::CapturedLogs logs;
  LogBudget budget({.bytes_per_second = 0,
                    .burst_bytes = 0,
                    .first_lines_per_message = 2,
                    .window = 100ms,
                    .day_share_bytes = 1'000'000},
                   {std::string(kTarget), "lines not logged", "share used up"});
  for (int i = 0; i < 10; ++i) {
    warn(kTarget, "flooded", {number("n", i)}, &budget);
    info(kTarget, "unbudgeted", {number("n", i)});
  }
  EXPECT_EQ(logs.count("flooded"), 2u);
  EXPECT_EQ(logs.count("unbudgeted"), 10u);
  EXPECT_TRUE(logs.wait_for(R"(test: lines not logged suppressed=8 messages={"flooded":8})",
                            dovrel::test::kTestDeadline));
  EXPECT_EQ(logs.count("lines not logged"), 1u);
}

TEST(LogBudget, SaysOnceWhenTheDaysShareIsUsedUp) {
  testing::CapturedLogs logs;
  // No summary comes while the test looks.
  LogBudget budget({.window = 1h, .day_share_bytes = 1},
                   {std::string(kTarget), "lines not logged", "share used up"});
  for (int i = 0; i < 3; ++i)
    info(kTarget, "flooded", {}, &budget);
  EXPECT_EQ(logs.count("flooded"), 0u);
  EXPECT_THAT(logs.lines(), ElementsAre(::testing::HasSubstr("test: share used up share_bytes=1")));
}

}  // namespace
}  // namespace dovrel::logging
