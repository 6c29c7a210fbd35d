#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/wake_signal.hpp"

namespace dovrel::runtime {

// A periodic schedule: the first tick falls due `first_delay` after construction (at
// once by default), each later one `period` after the one before. A tick that falls due
// while the consumer is busy is not dropped: overdue ticks are taken at once, one per
// call, until the schedule has caught up; the schedule itself never shifts.
// Used by one task at a time.
class Interval {
 public:
  Interval(asio::any_io_executor executor, Clock::duration period,
           Clock::duration first_delay = Clock::duration::zero());
  ~Interval();
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;

  // Waits until the next tick is due and takes it; returns the time it was due at.
  asio::awaitable<Clock::time_point> tick();
  // Takes the next tick if it is already due, without waiting.
  bool try_tick();
  // When the next tick falls due.
  Clock::time_point next_deadline() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::runtime
