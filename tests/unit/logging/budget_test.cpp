#include "logging/budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// Limits under which only the first `lines` of each message in each window are written.
LineBudget::Limits only_first_lines(std::uint32_t lines, Clock::duration window) {
  return {.bytes_per_second = 0,
          .burst_bytes = 1e6,
          .first_lines_per_message = lines,
          .first_lines_reserve_bytes = 1e6,
          .window = window,
          .day_share_bytes = 1'000'000};
}

// Limits under which only the day's share of `bytes` holds lines back.
LineBudget::Limits only_the_day_share(std::uint64_t bytes) {
  return {.bytes_per_second = 1e9,
          .burst_bytes = 1e9,
          .first_lines_per_message = 3,
          .window = 1s,
          .day_share_bytes = bytes};
}

TEST(LineBudget, WritesABurstThenTheRateAndNoMoreThanABurstAfterAQuietSpell) {
  LineBudget budget({.bytes_per_second = 1'000,
                     .burst_bytes = 2'000,
                     .first_lines_per_message = 0,
                     .first_lines_reserve_bytes = 0,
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

TEST(LineBudget, OtherLinesLeaveTheBucketsLastBytesToTheFirstLinesOfEachMessage) {
  LineBudget budget({.bytes_per_second = 1'000,
                     .burst_bytes = 1'000,
                     .first_lines_per_message = 3,
                     .first_lines_reserve_bytes = 500,
                     .window = 1s,
                     .day_share_bytes = 1'000'000});
  // Its first three, then two more down to the reserve.
  EXPECT_EQ(written(budget, "a", 12, t0), 5);
  EXPECT_EQ(written(budget, "b", 5, t0), 3);  // its first lines, from the reserve: 200 left
  EXPECT_EQ(written(budget, "c", 5, t0), 2);  // as far as the bucket goes: it is empty
  // What comes back fills the reserve first.
  EXPECT_EQ(written(budget, "a", 5, t0 + 300ms), 0);
  EXPECT_EQ(written(budget, "d", 5, t0 + 300ms), 3);
  // A new window of a message: its first lines again, while the reserve lasts.
  EXPECT_EQ(written(budget, "a", 5, t0 + 1s), 3);
  EXPECT_EQ(written(budget, "b", 5, t0 + 1s), 3);
  EXPECT_EQ(written(budget, "c", 5, t0 + 1s), 1);
}

TEST(LineBudget, WhateverTheMixTheLinesOfAnyTenSecondsStayWithinTheRateAndOneBurst) {
  // The agent's own limits, over a minute in steps of 10 ms.
  constexpr int kSteps = 6'000;
  constexpr int kStepsPerSecond = 100;
  constexpr Clock::duration kStep = 10ms;
  struct Mix {
    const char* name;
    int kinds;  // messages with lines of `bytes`, `per_second` of each a second
    std::size_t bytes;
    int per_second;
    int flood_per_second;  // lines a second of one more message, 150 bytes long
    // Whether every line of the kinds is written: their first lines need less than the rate.
    bool kinds_all_written;
  };
  const std::vector<Mix> mixes{
      {"one message", 1, 150, 1'000, 0, false},
      {"22 kinds of 400-byte lines", 22, 400, 10, 0, false},
      {"40 kinds of 400-byte lines", 40, 400, 10, 0, false},
      {"300 kinds of 1,000-byte lines", 300, 1'000, 3, 0, false},
      {"40 kinds of 400-byte first lines beside a flood", 40, 400, 3, 2'000, false},
      {"5 kinds of 200-byte first lines beside a flood", 5, 200, 2, 2'000, true},
  };
  const LineBudget::Limits limits{.day_share_bytes = 1ULL << 40};
  const auto bound = static_cast<std::uint64_t>(limits.bytes_per_second * 10 + limits.burst_bytes);
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    LineBudget budget(limits);
    std::vector<std::uint64_t> bytes_at(kSteps, 0);
    std::uint64_t offered = 0;
    std::uint64_t kinds_offered = 0;
    std::uint64_t kinds_written = 0;
    // The lines of a message that sends `per_second` a second from `phase`, due by step `s`.
    const auto due = [](int s, int phase, int per_second) {
      return static_cast<std::uint64_t>(s + phase) * per_second / kStepsPerSecond;
    };
    for (int s = 0; s < kSteps; ++s) {
      const Clock::time_point now = t0 + s * kStep;
      for (int k = 0; k < mix.kinds; ++k) {
        const int phase = (k * 37) % kStepsPerSecond;
        const std::string message = "kind-" + std::to_string(k);
        for (auto n =
                 due(s, phase, mix.per_second) - (s == 0 ? 0 : due(s - 1, phase, mix.per_second));
             n > 0; --n) {
          ++kinds_offered;
          offered += mix.bytes;
          if (budget.admit(message, mix.bytes, now, day1).write) {
            ++kinds_written;
            bytes_at[s] += mix.bytes;
          }
        }
      }
      for (auto n =
               due(s, 0, mix.flood_per_second) - (s == 0 ? 0 : due(s - 1, 0, mix.flood_per_second));
           n > 0; --n) {
        offered += 150;
        if (budget.admit("flood", 150, now, day1).write)
          bytes_at[s] += 150;
      }
    }
    std::uint64_t total = 0;
    std::uint64_t in_window = 0;
    std::uint64_t most = 0;
    for (int s = 0; s < kSteps; ++s) {
      total += bytes_at[s];
      in_window += bytes_at[s];
      if (s >= 10 * kStepsPerSecond)
        in_window -= bytes_at[s - 10 * kStepsPerSecond];
      most = std::max(most, in_window);
    }
    EXPECT_LE(most, bound);
    // And the rate is not wasted: what was asked for, or nearly all the rate allows.
    const auto allowed = static_cast<std::uint64_t>(limits.bytes_per_second * 60 * 0.9);
    EXPECT_GE(total, std::min(offered, allowed));
    if (mix.kinds_all_written) {
      EXPECT_EQ(kinds_written, kinds_offered);
    }
  }
}

TEST(LineBudget, PastTheDaysShareLinesAreOnlyCountedUntilTheNextDay) {
  LineBudget budget(only_the_day_share(1'000));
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

TEST(LineBudget, WhatEarlierStartsWroteOnTheDayCountsAgainstItsShare) {
  LineBudget budget(only_the_day_share(1'000));
  const std::chrono::sys_days day2 = day1 + std::chrono::days{1};
  budget.count_earlier_bytes(day1, 850);
  EXPECT_EQ(written(budget, "a", 5, t0, 100, day1), 1);
  // The next day has its whole share.
  EXPECT_EQ(written(budget, "a", 15, t0 + 1s, 100, day2), 10);
}

TEST(LineBudget, ALineOfTheDayBeforeThatComesAfterTheNewDaysCountsAgainstTheNewDaysShare) {
  LineBudget budget(only_the_day_share(1'000));
  const std::chrono::sys_days day2 = day1 + std::chrono::days{1};
  EXPECT_EQ(written(budget, "a", 5, t0, 100, day1), 5);
  // Stamped on either side of midnight by threads that reached the budget out of order.
  int passed = 0;
  for (int i = 0; i < 20; ++i)
    passed += budget.admit("a", 100, t0 + 1s, i % 2 == 0 ? day2 : day1).write ? 1 : 0;
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(written(budget, "a", 5, t0 + 2s, 100, day1), 0);
}

TEST(LineBudget, TheLinesLeftOutAreToldPerMessageOnceAWindowHasPassedSinceTheFirst) {
  LineBudget budget(only_first_lines(1, 1s));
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

LogBudget::Texts texts() {
  return {std::string(kTarget), "lines not logged", "share used up"};
}

TEST(LogBudget, WritesWhatItAdmitsAndTellsWhatItLeftOutWithoutAFurtherLine) {
  testing::CapturedLogs logs;
  LogBudget budget(only_first_lines(2, 100ms), texts());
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

TEST(LogBudget, TheCountsThatLinesLeftOutWereToTellAreToldByTheSummary) {
  testing::CapturedLogs logs;
  LogBudget budget(only_first_lines(1, 100ms), texts());
  for (const std::uint64_t count : {10, 11, 12, 13})
    warn(kTarget, "events not logged", {number("suppressed", count)}, &budget, count);
  warn(kTarget, "flooded", {}, &budget);
  warn(kTarget, "flooded", {}, &budget);
  EXPECT_THAT(logs.lines(), ElementsAre(::testing::HasSubstr("events not logged suppressed=10"),
                                        ::testing::HasSubstr("flooded")));
  EXPECT_TRUE(logs.wait_for(R"(test: lines not logged suppressed=4 )"
                            R"(messages={"events not logged":3,"flooded":1} )"
                            R"(counts={"events not logged":36})",
                            dovrel::test::kTestDeadline));
}

TEST(LogBudget, SaysOnceWhenTheDaysShareIsUsedUp) {
  testing::CapturedLogs logs;
  // No summary comes while the test looks.
  LogBudget budget({.window = 1h, .day_share_bytes = 1}, texts());
  for (int i = 0; i < 3; ++i)
    info(kTarget, "flooded", {}, &budget);
  EXPECT_EQ(logs.count("flooded"), 0u);
  EXPECT_THAT(logs.lines(), ElementsAre(::testing::HasSubstr("test: share used up share_bytes=1")));
}

}  // namespace
}  // namespace dovrel::logging
