/*
 * Drives a fixed schedule from a steady timer. `next` holds the due time of the coming tick and
 * advances by exactly one period per tick taken, never from the current time. tick and try_tick
 * share it.
 */
#include "runtime/interval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fatal.hpp"

namespace dovrel::runtime {

struct Interval::Impl {
  Impl(const asio::any_io_executor& executor, Clock::duration p, Clock::time_point first)
      : timer(executor), period(p), next(first) {}
  asio::steady_timer timer;
  Clock::duration period;
  Clock::time_point next;
};

Interval::Interval(asio::any_io_executor executor, Clock::duration period,
                   Clock::duration first_delay) {
  if (period <= Clock::duration::zero()) {
    fatal("an interval needs a positive period");
  }
  impl_ = std::make_unique<Impl>(executor, period, Clock::now() + first_delay);
}

Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

asio::awaitable<Clock::time_point> Interval::tick() {
  Impl& impl = *impl_;
  impl.timer.expires_at(impl.next);
  co_await impl.timer.async_wait(asio::use_awaitable);
  const Clock::time_point due = impl.next;
  // Advancing from the due time rather than from now lets late consumers catch up. With period 1 s
  // and ticks due at 1 s and 2 s, a consumer resuming at 3.5 s gets each overdue tick at once,
  // because expires_at in the past completes immediately.
  impl.next += impl.period;
  co_return due;
}

bool Interval::try_tick() {
  if (Clock::now() < impl_->next) {
    return false;
  }
  impl_->next += impl_->period;
  return true;
}

Clock::time_point Interval::next_deadline() const {
  return impl_->next;
}

}  // namespace dovrel::runtime
