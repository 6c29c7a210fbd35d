// The WakeSignal and the idle wait: both are one wait for the first of a few signals and a
// deadline, which a steady_timer bounds.

#include "runtime/wake_signal.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <random>

namespace dovrel::runtime {

using boost::system::error_code;

namespace detail {

// Something waiting on one or more signals. `offer` is called under the signal's lock
// and says whether the waiter took the notification.
class Waiter {
 public:
  virtual bool offer(int source) noexcept = 0;

 protected:
  ~Waiter() = default;
};

namespace {
constexpr int kFirst = 0;
constexpr int kSecond = 1;
constexpr int kTimeout = 2;
constexpr int kCancelled = 3;
constexpr int kUndecided = -1;

int pick_at_random(const std::vector<int>& ready) {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, ready.size() - 1);
  return ready[pick(engine)];
}
}  // namespace

// One wait for the first of up to two signals and a deadline. The outcome is decided
// once, by compare-and-swap, by whichever gets there first: a notify (on any thread), the
// timer's expiry, or the task's cancellation. A notify that loses the race is not
// consumed and becomes a stored permit, so no permit is ever taken by a wait that
// reports something else.
//
// The winner hands the outcome straight to the waiting coroutine on its executor; a
// notify from a thread of the same pool leaves that to the notifying thread, once its
// current work is done, so that waking a worker from the pool wakes no other thread.
// The coroutine's handler is owned by the timer's pending wait (armed even without a
// deadline), so that an execution context shut down while the wait is pending destroys
// the coroutine; the timer is stopped once the coroutine has resumed.
class FirstOf final : public Waiter, public std::enable_shared_from_this<FirstOf> {
 public:
  FirstOf(const asio::any_io_executor& executor, WakeSignal* first, WakeSignal* second,
          std::optional<Clock::time_point> deadline)
      : executor_(executor),
        timer_(executor),
        first_(first),
        second_(second == first ? nullptr : second),
        deadline_(deadline) {
    timer_.expires_at(deadline.value_or(Clock::time_point::max()));
  }

  bool offer(int source) noexcept override {
    if (!decide(source)) {
      return false;
    }
    // Called under the signal's lock: the coroutine must not run from here.
    asio::defer(executor_, [self = shared_from_this()] { self->complete(); });
    return true;
  }

  asio::awaitable<int> run() {
    struct Deregister {
      FirstOf* op;
      ~Deregister() { op->deregister(); }
    } deregister{this};

    auto initiation = [this](auto handler) {
      auto pending = std::make_shared<Pending>(std::move(handler));
      pending_ = pending;
      slot_ = pending->handler.get_cancellation_slot();
      if (slot_.is_connected()) {
        // Weak: the slot lives in the coroutine, which the handler owns.
        slot_.assign([weak = weak_from_this()](asio::cancellation_type) {
          if (auto self = weak.lock(); self && self->decide(kCancelled)) {
            // Not from inside the slot's own handler, which complete() clears.
            asio::post(self->executor_, [self] { self->complete(); });
          }
        });
      }
      timer_.async_wait(Expiry{shared_from_this(), std::move(pending)});
      arm();
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
        std::move(initiation), asio::use_awaitable);
    const int outcome = co_await std::move(waiting);
    timer_.cancel();
    if (outcome == kCancelled) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return outcome;
  }

 private:
  struct Pending {
    explicit Pending(asio::any_completion_handler<void(int)> h) : handler(std::move(h)) {}
    asio::any_completion_handler<void(int)> handler;
  };

  // The timer's handler. Members in this order, so that the coroutine goes before this
  // object does.
  struct Expiry {
    std::shared_ptr<FirstOf> self;
    std::shared_ptr<Pending> pending;
    void operator()(error_code ec) const {
      if (!ec) {
        self->decide(kTimeout);
      }
      // Also when a notify decided first and its hand-over has not run yet: the handler
      // goes with this wait.
      if (self->outcome_.load(std::memory_order_acquire) != kUndecided) {
        self->complete();
      }
    }
  };

  bool decide(int source) {
    int expected = kUndecided;
    return outcome_.compare_exchange_strong(expected, source, std::memory_order_acq_rel);
  }

  // Hands the decided outcome to the coroutine, once; on the coroutine's executor.
  void complete() {
    auto pending = pending_.lock();
    // Gone with its wait, or handed over already.
    if (!pending || !pending->handler) {
      return;
    }
    if (slot_.is_connected()) {
      slot_.clear();
    }
    asio::any_completion_handler<void(int)> handler(std::move(pending->handler));
    pending.reset();
    std::move(handler)(outcome_.load(std::memory_order_acquire));
  }

  // Takes what is ready now, choosing at random among several, or else registers with
  // the signals. Both signals are locked together so that nothing slips in between.
  void arm() {
    std::unique_lock<std::mutex> lock_first(first_->mutex_, std::defer_lock);
    std::unique_lock<std::mutex> lock_second;
    if (second_ != nullptr) {
      lock_second = std::unique_lock<std::mutex>(second_->mutex_, std::defer_lock);
      std::lock(lock_first, lock_second);
    } else {
      lock_first.lock();
    }

    std::vector<int> ready;
    if (first_->permit_) {
      ready.push_back(kFirst);
    }
    if (second_ != nullptr && second_->permit_) {
      ready.push_back(kSecond);
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      ready.push_back(kTimeout);
    }
    if (!ready.empty()) {
      const int chosen = pick_at_random(ready);
      if (chosen == kFirst) {
        first_->permit_ = false;
      } else if (chosen == kSecond) {
        second_->permit_ = false;
      }
      decide(chosen);
      // Not from inside the initiation.
      asio::post(executor_, [self = shared_from_this()] { self->complete(); });
      return;
    }
    first_->waiters_.push_back({this, kFirst});
    if (second_ != nullptr) {
      second_->waiters_.push_back({this, kSecond});
    }
  }

  void deregister() {
    for (WakeSignal* signal : {first_, second_}) {
      if (signal == nullptr) {
        continue;
      }
      std::lock_guard<std::mutex> lock(signal->mutex_);
      std::erase_if(signal->waiters_,
                    [this](const WakeSignal::Entry& entry) { return entry.waiter == this; });
    }
  }

  // The timer's executor, kept apart from the timer because offer() runs on the notifying
  // thread, which must not touch the timer.
  const asio::any_io_executor executor_;
  asio::steady_timer timer_;
  WakeSignal* first_;
  WakeSignal* second_;
  std::optional<Clock::time_point> deadline_;
  // Owned by the timer's pending wait; used on the coroutine's executor only.
  std::weak_ptr<Pending> pending_;
  asio::cancellation_slot slot_;
  std::atomic<int> outcome_{kUndecided};
};

namespace {
asio::awaitable<int> first_of(WakeSignal* first, WakeSignal* second,
                              std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto op = std::make_shared<FirstOf>(executor, first, second, deadline);
  co_return co_await op->run();
}
}  // namespace

}  // namespace detail

void WakeSignal::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!waiters_.empty()) {
    const Entry entry = waiters_.front();
    waiters_.erase(waiters_.begin());
    // A waiter that already has its outcome declines; it deregisters by itself.
    if (entry.waiter->offer(entry.source)) {
      return;
    }
  }
  permit_ = true;
}

asio::awaitable<void> WakeSignal::wait() {
  co_await detail::first_of(this, nullptr, std::nullopt);
}

asio::awaitable<bool> WakeSignal::wait_until(Clock::time_point deadline) {
  co_return co_await detail::first_of(this, nullptr, deadline) == detail::kFirst;
}

asio::awaitable<IdleOutcome> idle_wait(std::shared_ptr<WakeSignal> wake, Clock::duration timeout,
                                       std::shared_ptr<WakeSignal> stop) {
  const int outcome = co_await detail::first_of(wake.get(), stop.get(), Clock::now() + timeout);
  switch (outcome) {
    case detail::kFirst:
      co_return IdleOutcome::Woken;
    case detail::kSecond:
      co_return IdleOutcome::Stopped;
    default:
      co_return IdleOutcome::TimedOut;
  }
}

}  // namespace dovrel::runtime
