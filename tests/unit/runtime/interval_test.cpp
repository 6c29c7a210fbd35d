#include "runtime/interval.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"

namespace dovrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::run_sync;

constexpr Clock::duration kPeriod = 20ms;

struct Tick {
  Clock::time_point due;
  Clock::time_point taken;
};

struct TickRun {
  Clock::time_point created;
  Clock::time_point stall_ended;
  std::vector<Tick> ticks;
};

// Takes the first tick, stalls for `stall` (the consumer busy), then takes `count` more.
asio::awaitable<TickRun> tick_with_stall(Clock::duration first_delay, Clock::duration stall,
                                         int count) {
  TickRun run;
  run.created = Clock::now();
  Interval interval(co_await asio::this_coro::executor, kPeriod, first_delay);
  auto due = co_await interval.tick();
  run.ticks.push_back({due, Clock::now()});
  std::this_thread::sleep_for(stall);
  run.stall_ended = Clock::now();
  for (int i = 0; i < count; ++i) {
    due = co_await interval.tick();
    run.ticks.push_back({due, Clock::now()});
  }
  co_return run;
}

TEST(Interval, FirstTickAtOnceThenOnePerPeriod) {
  Runtime runtime;
  const TickRun run = run_sync(runtime, tick_with_stall(0ms, 0ms, 4));
  ASSERT_EQ(run.ticks.size(), 5u);
  EXPECT_GE(run.ticks[0].due, run.created);
  for (std::size_t k = 0; k < run.ticks.size(); ++k) {
    EXPECT_EQ(run.ticks[k].due, run.ticks[0].due + k * kPeriod) << k;
    EXPECT_GE(run.ticks[k].taken, run.ticks[k].due) << k;
  }
}

TEST(Interval, AFirstDelayShiftsTheWholeSchedule) {
  Runtime runtime;
  const TickRun run = run_sync(runtime, tick_with_stall(3 * kPeriod, 0ms, 2));
  ASSERT_EQ(run.ticks.size(), 3u);
  EXPECT_GE(run.ticks[0].due, run.created + 3 * kPeriod);
  EXPECT_GE(run.ticks[0].taken, run.ticks[0].due);
  EXPECT_EQ(run.ticks[2].due, run.ticks[0].due + 2 * kPeriod);
}

TEST(Interval, OverdueTicksFireAtOnceUntilTheScheduleCatchesUp) {
  Runtime runtime;
  constexpr int kMore = 25;
  const TickRun run = run_sync(runtime, tick_with_stall(0ms, 15 * kPeriod, kMore));
  ASSERT_EQ(run.ticks.size(), std::size_t{kMore + 1});

  // No tick is dropped and the schedule never shifts: tick k is due at start + k periods.
  for (std::size_t k = 0; k < run.ticks.size(); ++k) {
    EXPECT_EQ(run.ticks[k].due, run.ticks[0].due + k * kPeriod) << k;
    EXPECT_GE(run.ticks[k].taken, run.ticks[k].due) << k;
  }

  // At least 15 ticks fell due during the stall; they were taken back to back. Taking
  // them one period apart instead would have needed a period for each after the first, so
  // that is the bound (loose enough for a loaded machine under a sanitizer).
  std::size_t overdue = 0;
  Clock::time_point last_overdue_taken{};
  for (std::size_t k = 1; k < run.ticks.size(); ++k) {
    if (run.ticks[k].due <= run.stall_ended) {
      ++overdue;
      last_overdue_taken = run.ticks[k].taken;
    }
  }
  EXPECT_GE(overdue, 15u);
  EXPECT_LT(last_overdue_taken - run.stall_ended, static_cast<int>(overdue - 1) * kPeriod);
}

TEST(Interval, TryTickTakesOnlyDueTicks) {
  Runtime runtime;
  auto executor = runtime.executor();
  Interval interval(executor, kPeriod, 1h);
  EXPECT_FALSE(interval.try_tick());

  Interval due_now(executor, kPeriod);
  const auto first = due_now.next_deadline();
  EXPECT_TRUE(due_now.try_tick());
  EXPECT_EQ(due_now.next_deadline(), first + kPeriod);
  std::this_thread::sleep_for(5 * kPeriod);
  // Everything due by now, one per call, and then nothing.
  int taken = 0;
  while (due_now.try_tick()) {
    ++taken;
  }
  EXPECT_GE(taken, 5);
  EXPECT_LE(taken, (Clock::now() - first) / kPeriod);
}

}  // namespace
}  // namespace dovrel::runtime
