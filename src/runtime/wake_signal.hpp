#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace dovrel::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {
class Waiter;
class FirstOf;
}  // namespace detail

// A one-permit notification, shared by std::shared_ptr between whoever notifies and the
// task that waits. A notify while nobody waits stores one permit (several count as one);
// a wait takes a stored permit at once. A notify while tasks wait hands itself to the
// longest-waiting one instead of being stored.
//
// notify() may be called from any thread, runtime or not. The waits are for coroutines
// on an asio executor; they support cancellation (an aborted task's wait ends at once
// with operation_aborted and takes no permit). The object must outlive its waits.
class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();

  // Until notified (or a stored permit is taken).
  asio::awaitable<void> wait();
  // Until notified (true) or until `deadline` passes (false; no permit taken).
  asio::awaitable<bool> wait_until(Clock::time_point deadline);

 private:
  friend class detail::FirstOf;
  struct Entry {
    detail::Waiter* waiter;
    int source;
  };

  std::mutex mutex_;
  bool permit_ = false;
  std::vector<Entry> waiters_;  // oldest first
};

enum class IdleOutcome { Woken, TimedOut, Stopped };

// Waits for the first of: `wake` notified, `timeout` passed (a fresh timer), `stop`
// notified, and says which. When more than one is ready at the moment of looking, one of
// them is chosen at random. Only the permit of the outcome returned is taken: TimedOut
// takes none, and Stopped leaves a pending wake permit stored (and Woken a pending stop
// permit), so the next wait sees it.
asio::awaitable<IdleOutcome> idle_wait(std::shared_ptr<WakeSignal> wake, Clock::duration timeout,
                                       std::shared_ptr<WakeSignal> stop);

}  // namespace dovrel::runtime
