#pragma once

#include <chrono>
#include <cstdint>

namespace dovrel::logging {

// Bounds the lines of an event that repeats as often as someone else makes it happen (a
// failing accept, a page's refused messages): in each window the first few events are
// logged and the rest only counted, so that the count can be written in one line later.
// A window opens with the first event after the previous one ran out.
class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  constexpr LineThrottle(std::uint32_t lines_per_window, Clock::duration window)
      : lines_per_window_(lines_per_window), window_(window) {}

  // One more event at `now`: true when its line is written, false when it is only counted.
  bool admit(Clock::time_point now);

  // The events counted and not yet told, which are told by this call; 0 when there are none.
  std::uint64_t take_left_out();
  // The same once the window they were counted in has run out by `now`; 0 before then.
  std::uint64_t take_left_out(Clock::time_point now);

  // Ends the open window: the next event opens a new one and is logged.
  void end_window() { open_ = false; }

 private:
  bool window_over(Clock::time_point now) const { return !open_ || now - opened_ >= window_; }

  std::uint32_t lines_per_window_;
  Clock::duration window_;
  bool open_ = false;
  Clock::time_point opened_;
  std::uint32_t logged_ = 0;  // in the open window
  std::uint64_t left_out_ = 0;
};

}  // namespace dovrel::logging
