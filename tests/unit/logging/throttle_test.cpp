#include "logging/throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dovrel::logging {
namespace {

using namespace std::chrono_literals;
using Clock = LineThrottle::Clock;

TEST(LineThrottle, LogsTheFirstFewOfEachWindowAndCountsTheRestUntilTheyAreTold) {
  LineThrottle throttle(3, 1s);
  const Clock::time_point t0{1h};
  // A window opens with the first event after the last one ran out, not on the second.
  const std::vector<std::pair<Clock::duration, bool>> events{
      {0ms, true},    {100ms, true},  {200ms, true},  {300ms, false}, {999ms, false},
      {1500ms, true}, {1600ms, true}, {2400ms, true}, {2499ms, false}};
  std::vector<bool> admitted;
  for (const auto& [at, expected] : events)
    admitted.push_back(throttle.admit(t0 + at));
  std::vector<bool> expected;
  for (const auto& event : events)
    expected.push_back(event.second);
  EXPECT_EQ(admitted, expected);

  // Told once the window they were counted in has run out, and only once.
  EXPECT_EQ(throttle.take_left_out(t0 + 2499ms), 0u);
  EXPECT_EQ(throttle.take_left_out(t0 + 2500ms), 3u);
  EXPECT_EQ(throttle.take_left_out(t0 + 2500ms), 0u);

  // Ending the window early lets the next event through and keeps the count.
  for (int i = 0; i < 5; ++i)
    throttle.admit(t0 + 3s);
  throttle.end_window();
  EXPECT_TRUE(throttle.admit(t0 + 3s));
  EXPECT_EQ(throttle.take_left_out(), 2u);
  EXPECT_EQ(throttle.take_left_out(), 0u);
}

}  // namespace
}  // namespace dovrel::logging
