#include "runtime/wake_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"

namespace dovrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run_sync;

using Signal = std::shared_ptr<WakeSignal>;

Signal make_signal() {
  return std::make_shared<WakeSignal>();
}

asio::awaitable<bool> wait_briefly(Signal signal, Clock::duration timeout) {
  co_return co_await signal->wait_until(Clock::now() + timeout);
}

TEST(WakeSignal, NotifyBeforeWaitIsStoredAndSeveralCountAsOne) {
  Runtime runtime;
  auto signal = make_signal();
  signal->notify();
  signal->notify();
  signal->notify();
  // The stored permit ends the first wait at once (no deadline can be the reason).
  EXPECT_TRUE(run_sync(runtime, wait_briefly(signal, 1h)));
  // It was a single permit: the next wait finds none.
  EXPECT_FALSE(run_sync(runtime, wait_briefly(signal, 20ms)));
  // A wait that timed out took nothing: a later notify is still stored.
  signal->notify();
  EXPECT_TRUE(run_sync(runtime, wait_briefly(signal, 1h)));
}

// A task that takes one wake-up per round and counts it, so that another thread can
// hand it exactly one notification per round.
asio::awaitable<void> count_wakes(Signal signal, int rounds, std::shared_ptr<std::atomic<int>> n) {
  for (int i = 0; i < rounds; ++i) {
    co_await signal->wait();
    n->fetch_add(1);
  }
}

TEST(WakeSignal, NoNotificationFromAnotherThreadIsLost) {
  // Each round notifies once, from a thread that is not the runtime's, and waits for the
  // task to have taken it; the notify lands sometimes while the task waits and sometimes
  // before it waits again. One lost notification would stall a round.
  Runtime runtime;
  auto signal = make_signal();
  auto woken = std::make_shared<std::atomic<int>>(0);
  constexpr int kRounds = 500;
  auto task = runtime.spawn(count_wakes(signal, kRounds, woken));
  for (int i = 1; i <= kRounds; ++i) {
    signal->notify();
    ASSERT_TRUE(eventually([&] { return woken->load() == i; })) << "round " << i;
  }
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
}

asio::awaitable<void> wait_until_done(Signal signal, std::shared_ptr<std::atomic<bool>> done,
                                      std::shared_ptr<std::atomic<int>> woken) {
  while (!done->load()) {
    co_await signal->wait();
    woken->fetch_add(1);
  }
}

TEST(WakeSignal, ManyThreadsNotifyWhileATaskWaits) {
  Runtime runtime;
  auto signal = make_signal();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto woken = std::make_shared<std::atomic<int>>(0);
  auto task = runtime.spawn(wait_until_done(signal, done, woken));

  constexpr int kThreads = 8;
  constexpr int kNotifies = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kNotifies; ++i) {
        signal->notify();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  done->store(true);
  signal->notify();
  // The last notify must reach the task, whatever the storm before it left behind.
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_GE(woken->load(), 1);
  EXPECT_LE(woken->load(), kThreads * kNotifies + 1);
}

struct IdleCase {
  const char* name;
  bool wake_before;
  bool stop_before;
  Clock::duration timeout;
  bool wake_during;
  bool stop_during;
  IdleOutcome expected;
};

asio::awaitable<IdleOutcome> idle(Signal wake, Clock::duration timeout, Signal stop) {
  co_return co_await idle_wait(std::move(wake), timeout, std::move(stop));
}

TEST(IdleWait, ReturnsWhatEndedIt) {
  const IdleCase cases[] = {
      {"wake stored", true, false, 1h, false, false, IdleOutcome::Woken},
      {"stop stored", false, true, 1h, false, false, IdleOutcome::Stopped},
      {"timer", false, false, 20ms, false, false, IdleOutcome::TimedOut},
      {"zero timeout", false, false, 0ms, false, false, IdleOutcome::TimedOut},
      {"wake while waiting", false, false, 1h, true, false, IdleOutcome::Woken},
      {"stop while waiting", false, false, 1h, false, true, IdleOutcome::Stopped},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wake = make_signal();
    auto stop = make_signal();
    if (c.wake_before) {
      wake->notify();
    }
    if (c.stop_before) {
      stop->notify();
    }
    std::thread notifier([&] {
      std::this_thread::sleep_for(10ms);
      if (c.wake_during) {
        wake->notify();
      }
      if (c.stop_during) {
        stop->notify();
      }
    });
    EXPECT_EQ(run_sync(runtime, idle(wake, c.timeout, stop)), c.expected);
    notifier.join();
  }
}

TEST(IdleWait, WithBothSignalsPendingTakesOneAtRandomAndLeavesTheOther) {
  Runtime runtime;
  int woken = 0;
  int stopped = 0;
  for (int i = 0; i < 64; ++i) {
    auto wake = make_signal();
    auto stop = make_signal();
    wake->notify();
    stop->notify();
    const IdleOutcome outcome = run_sync(runtime, idle(wake, 1h, stop));
    ASSERT_NE(outcome, IdleOutcome::TimedOut);
    // The permit not chosen is still stored: a wait on it ends at once.
    const Signal& other = outcome == IdleOutcome::Woken ? stop : wake;
    ASSERT_TRUE(run_sync(runtime, wait_briefly(other, 1h)));
    (outcome == IdleOutcome::Woken ? woken : stopped) += 1;
  }
  // Both outcomes occur (each missing by chance with probability 2^-64).
  EXPECT_GT(woken, 0);
  EXPECT_GT(stopped, 0);
}

// Loops on idle waits with tiny time-outs until one is Woken; counts the rounds won.
asio::awaitable<void> idle_until_woken(Signal wake, Signal stop, int rounds,
                                       std::shared_ptr<std::atomic<int>> n) {
  for (int i = 0; i < rounds; ++i) {
    for (int spin = 0;; ++spin) {
      const auto timeout = spin % 2 == 0 ? Clock::duration::zero() : Clock::duration(50us);
      if (co_await idle_wait(wake, timeout, stop) == IdleOutcome::Woken) {
        break;
      }
    }
    n->fetch_add(1);
  }
}

TEST(IdleWait, ATimeOutNeverTakesAPermit) {
  // The timer and the notify race on every round; a permit swallowed by a wait that
  // reported TimedOut would leave the task spinning on time-outs for ever.
  Runtime runtime;
  auto wake = make_signal();
  auto stop = make_signal();
  auto won = std::make_shared<std::atomic<int>>(0);
  constexpr int kRounds = 300;
  auto task = runtime.spawn(idle_until_woken(wake, stop, kRounds, won));
  for (int i = 1; i <= kRounds; ++i) {
    if (i % 3 == 0) {
      std::this_thread::sleep_for(50us);
    }
    wake->notify();
    ASSERT_TRUE(eventually([&] { return won->load() == i; })) << "round " << i;
  }
  EXPECT_TRUE(eventually([&] { return task.finished(); }));
}

TEST(IdleWait, AnAbortedWaitLeavesLaterNotificationsStored) {
  Runtime runtime;
  auto wake = make_signal();
  auto stop = make_signal();
  auto task = runtime.spawn([](Signal w, Signal s) -> asio::awaitable<void> {
    co_await idle_wait(w, 1h, s);
  }(wake, stop));
  // Give the task time to register its wait; the outcome is the same either way.
  std::this_thread::sleep_for(20ms);
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  wake->notify();
  stop->notify();
  EXPECT_TRUE(run_sync(runtime, wait_briefly(wake, 1h)));
  EXPECT_TRUE(run_sync(runtime, wait_briefly(stop, 1h)));
}

}  // namespace
}  // namespace dovrel::runtime
