/*
 * Counts events per window and keeps the skipped ones until they are taken.
 */
#include "logging/throttle.hpp"

#include <utility>

namespace dovrel::logging {

bool LineThrottle::admit(Clock::time_point now) {
  if (window_over(now)) {
    open_ = true;
    opened_ = now;
    logged_ = 0;
  }
  // With 2 lines per window, a third event before the window ends returns false and raises
  // left_out_ to 1.
  if (logged_ < lines_per_window_) {
    ++logged_;
    return true;
  }
  ++left_out_;
  return false;
}

std::uint64_t LineThrottle::take_left_out() {
  return std::exchange(left_out_, 0);
}

std::uint64_t LineThrottle::take_left_out(Clock::time_point now) {
  return window_over(now) ? take_left_out() : 0;
}

}  // namespace dovrel::logging
