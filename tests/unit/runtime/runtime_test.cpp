#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/broadcast.hpp"
#include "runtime/interval.hpp"
#include "runtime/wake_signal.hpp"
#include "support/run_sync.hpp"

namespace dovrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run_sync;

// Blocks steps until opened; opens itself when it goes, so that no pool thread is left
// waiting when the runtime joins.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::call_once(opened_, [this] { promise_.set_value(); });
  }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag opened_;
};

using Strand = asio::strand<asio::io_context::executor_type>;

bool on_own_strand(const asio::any_io_executor& executor) {
  const auto* strand = executor.target<Strand>();
  return strand != nullptr && strand->running_in_this_thread();
}

TEST(RunBlocking, GivesTheStepsValueBackOnTheTasksStrand) {
  Runtime runtime;
  auto pool = runtime.blocking_executor();
  struct Seen {
    Result<int> number;
    Result<std::string> text;
    Status nothing;
    Result<Result<int>> nested;
    bool step_on_pool = false;
    bool resumed_on_strand = false;
  };
  const Seen seen = run_sync(
      runtime, [](Runtime& rt, asio::thread_pool::executor_type p) -> asio::awaitable<Seen> {
        Seen s;
        auto owned = std::make_unique<int>(41);  // a move-only capture
        // Steps with captures are named first (g++ 12 and temporaries in co_await).
        auto add_one = [owned = std::move(owned)] { return *owned + 1; };
        s.number = co_await rt.run_blocking(std::move(add_one));
        s.resumed_on_strand = on_own_strand(co_await asio::this_coro::executor);
        auto look_around = [p, &s] {
          s.step_on_pool = p.running_in_this_thread();
          return std::string("text");
        };
        s.text = co_await rt.run_blocking(std::move(look_around));
        s.nothing = co_await rt.run_blocking([] {});
        s.nested = co_await rt.run_blocking([]() -> Result<int> { return fail("store error"); });
        co_return s;
      }(runtime, pool));

  EXPECT_EQ(seen.number, 42);
  EXPECT_EQ(seen.text, "text");
  EXPECT_TRUE(seen.nothing.has_value());
  ASSERT_TRUE(seen.nested.has_value());
  EXPECT_EQ(seen.nested->error(), "store error");
  EXPECT_TRUE(seen.step_on_pool);
  EXPECT_TRUE(seen.resumed_on_strand);
}

TEST(RunBlocking, AThrowingStepBecomesAnErrorText) {
  Runtime runtime;
  auto threw =
      run_sync(runtime, runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); }));
  EXPECT_EQ(threw.error(), "blocking step threw: boom");
  auto threw_other = run_sync(runtime, runtime.run_blocking([] { throw 7; }));
  EXPECT_EQ(threw_other.error(), "blocking step threw an unknown exception");
}

TEST(RunFallible, ANamedStepThatDoesNotCompleteSaysWhichTaskPanicked) {
  Runtime runtime;
  const auto throwing = []() -> Result<int> { throw std::runtime_error("boom"); };
  const auto failing = []() -> Result<int> { return fail("store error"); };
  const auto succeeding = []() -> Result<int> { return 7; };

  auto named = run_sync(runtime, runtime.run_fallible(throwing, "enqueue"));
  EXPECT_EQ(named.error(), "enqueue task panicked: blocking step threw: boom");
  auto unnamed = run_sync(runtime, runtime.run_fallible(throwing));
  EXPECT_EQ(unnamed.error(), "blocking step threw: boom");
  // The step's own error and value are not touched.
  auto own_error = run_sync(runtime, runtime.run_fallible(failing, "list_history"));
  EXPECT_EQ(own_error.error(), "store error");
  EXPECT_EQ(run_sync(runtime, runtime.run_fallible(succeeding, "cancel")), 7);
}

TEST(RunBlocking, AStepDroppedByAStoppedPoolIsReportedAsNotCompleted) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto pool = std::make_unique<asio::thread_pool>(1);
  pool->stop();
  pool->join();

  std::promise<Result<int>> outcome;
  auto step_ran = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      io,
      [](asio::thread_pool::executor_type p, std::shared_ptr<std::atomic<bool>> ran,
         std::promise<Result<int>>& out) -> asio::awaitable<void> {
        auto step = [ran] {
          ran->store(true);
          return 1;
        };
        out.set_value(co_await run_blocking(p, std::move(step)));
      }(pool->get_executor(), step_ran, outcome),
      asio::detached);
  // Destroy the pool once the step sits in its queue: after the task's first run, which
  // the io_context's single thread does before this handler.
  asio::post(io, [&] { pool.reset(); });

  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(dovrel::test::kTestDeadline), std::future_status::ready);
  const Result<int> result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kStepCancelled);
  EXPECT_FALSE(step_ran->load());
  work.reset();
  runner.join();
}

// ---- abort -------------------------------------------------------------------------

struct WaitKind {
  const char* name;
  // The wait the task sits in; `gate` blocks a blocking step.
  std::function<asio::awaitable<void>(Runtime&, std::shared_ptr<Gate>,
                                      std::shared_ptr<std::atomic<bool>>)>
      wait;
};

asio::awaitable<void> hold_and_wait(std::shared_ptr<int> held,
                                    std::shared_ptr<std::atomic<bool>> waiting,
                                    std::function<asio::awaitable<void>()> wait) {
  waiting->store(true);
  co_await wait();
  *held = 1;  // never reached when aborted
}

TEST(TaskHandle, AbortEndsATaskAtItsWaitAndReleasesWhatItHolds) {
  const WaitKind kinds[] = {
      {"wake signal",
       [](Runtime&, std::shared_ptr<Gate>, std::shared_ptr<std::atomic<bool>>) {
         return [](std::shared_ptr<WakeSignal> s) -> asio::awaitable<void> {
           co_await s->wait();
         }(std::make_shared<WakeSignal>());
       }},
      {"idle wait",
       [](Runtime&, std::shared_ptr<Gate>, std::shared_ptr<std::atomic<bool>>) {
         return []() -> asio::awaitable<void> {
           co_await idle_wait(std::make_shared<WakeSignal>(), 1h, std::make_shared<WakeSignal>());
         }();
       }},
      {"interval",
       [](Runtime&, std::shared_ptr<Gate>, std::shared_ptr<std::atomic<bool>>) {
         return []() -> asio::awaitable<void> {
           Interval interval(co_await asio::this_coro::executor, 1h, 1h);
           co_await interval.tick();
         }();
       }},
      {"broadcast receive",
       [](Runtime&, std::shared_ptr<Gate>, std::shared_ptr<std::atomic<bool>>) {
         return []() -> asio::awaitable<void> {
           auto sender = Broadcast<int>::create(4);
           auto receiver = sender.subscribe();
           co_await receiver.receive();
         }();
       }},
      {"blocking step",
       [](Runtime& rt, std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> done) {
         return [](Runtime& r, std::shared_ptr<Gate> g,
                   std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
           auto step = [g, d] {
             g->wait();
             // Set only once the step knows it is no longer awaited.
             d->store(!step_still_awaited());
           };
           co_await r.run_blocking(std::move(step));
         }(rt, gate, done);
       }},
  };
  Runtime runtime;
  // On the executors and, for tasks that mostly await blocking steps, on the pool.
  for (const bool on_pool : {false, true}) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(::testing::Message() << kind.name << (on_pool ? " on the pool" : ""));
      auto gate = std::make_shared<Gate>();
      auto step_done = std::make_shared<std::atomic<bool>>(false);
      auto held = std::make_shared<int>(0);
      std::weak_ptr<int> watch = held;
      auto waiting = std::make_shared<std::atomic<bool>>(false);
      auto body = hold_and_wait(
          std::move(held), waiting,
          [&runtime, gate, step_done, wait = kind.wait] { return wait(runtime, gate, step_done); });
      auto task = on_pool ? runtime.spawn_on_pool(std::move(body)) : runtime.spawn(std::move(body));
      ASSERT_TRUE(eventually([&] { return waiting->load(); }));
      std::this_thread::sleep_for(10ms);  // into the wait itself; abort ends it either way
      EXPECT_FALSE(task.finished());

      task.abort();
      ASSERT_TRUE(eventually([&] { return task.finished() && watch.expired(); }));
      // An aborted task's blocking step runs on to its end, without a task to resume.
      EXPECT_FALSE(step_done->load());
      gate->open();
      if (std::string(kind.name) == "blocking step") {
        EXPECT_TRUE(eventually([&] { return step_done->load(); }));
      }
      task.abort();  // a second abort after the end does nothing
    }
  }
}

// A task on the pool: what it awaits, steps and signals alike, comes back to it on its own
// strand of the pool, and signals notified from another pool task's steps reach it.
TEST(SpawnOnPool, StepsAndSignalsComeBackToTheTaskOnItsOwnStrand) {
  using PoolStrand = asio::strand<asio::thread_pool::executor_type>;
  Runtime runtime;
  constexpr int kRounds = 200;
  struct Seen {
    std::atomic<int> rounds{0};
    std::atomic<bool> off_strand{false};
    std::atomic<bool> step_off_pool{false};
    std::atomic<bool> step_not_awaited{false};
  };
  auto seen = std::make_shared<Seen>();
  auto ping = std::make_shared<WakeSignal>();
  auto pong = std::make_shared<WakeSignal>();

  auto on_own_pool_strand = [](const asio::any_io_executor& executor) {
    const auto* strand = executor.target<PoolStrand>();
    return strand != nullptr && strand->running_in_this_thread();
  };
  auto waiter = [](Runtime& rt, std::shared_ptr<Seen> s, std::shared_ptr<WakeSignal> in,
                   std::shared_ptr<WakeSignal> out, auto own) -> asio::awaitable<void> {
    auto pool = rt.blocking_executor();
    for (int i = 0; i < kRounds; ++i) {
      auto step = [pool, s, i] {
        if (!pool.running_in_this_thread())
          s->step_off_pool = true;
        if (!step_still_awaited())
          s->step_not_awaited = true;
        return i + 1;
      };
      auto stepping = rt.run_blocking(std::move(step));
      const Result<int> got = co_await std::move(stepping);
      if (!got || *got != i + 1 || !own(co_await asio::this_coro::executor))
        s->off_strand = true;
      out->notify();
      auto waiting = in->wait();
      co_await std::move(waiting);
      if (!own(co_await asio::this_coro::executor))
        s->off_strand = true;
      s->rounds.fetch_add(1);
    }
  };
  auto notifier = [](Runtime& rt, std::shared_ptr<WakeSignal> in,
                     std::shared_ptr<WakeSignal> out) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto waiting = in->wait();
      co_await std::move(waiting);
      auto step = [out] { out->notify(); };
      auto stepping = rt.run_blocking(std::move(step));
      co_await std::move(stepping);
    }
  };
  runtime.spawn_on_pool(notifier(runtime, pong, ping));
  runtime.spawn_on_pool(waiter(runtime, seen, ping, pong, on_own_pool_strand));
  EXPECT_TRUE(eventually([&] { return seen->rounds.load() == kRounds; }));
  EXPECT_FALSE(seen->off_strand.load());
  EXPECT_FALSE(seen->step_off_pool.load());
  EXPECT_FALSE(seen->step_not_awaited.load());
}

TEST(TaskHandle, DroppingTheHandleDetachesTheTask) {
  Runtime runtime;
  auto signal = std::make_shared<WakeSignal>();
  auto reached = std::make_shared<std::atomic<bool>>(false);
  {
    auto handle = runtime.spawn([](std::shared_ptr<WakeSignal> s,
                                   std::shared_ptr<std::atomic<bool>> r) -> asio::awaitable<void> {
      co_await s->wait();
      r->store(true);
    }(signal, reached));
  }
  signal->notify();
  EXPECT_TRUE(eventually([&] { return reached->load(); }));
}

TEST(Runtime, DestroyingItReleasesWhatSuspendedTasksHold) {
  auto runtime = std::make_unique<Runtime>();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto handle = runtime->spawn(
      [](std::shared_ptr<int> h, std::shared_ptr<std::atomic<bool>> s) -> asio::awaitable<void> {
        s->store(true);
        co_await std::make_shared<WakeSignal>()->wait();
        *h = 1;
      }(std::move(held), started));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  runtime.reset();
  EXPECT_TRUE(watch.expired());
  // The handle outlives its runtime harmlessly.
  EXPECT_TRUE(handle.finished());
  handle.abort();
}

TEST(Runtime, ExecutorThreadCountIsBetweenTwoAndFour) {
  EXPECT_GE(Runtime::default_executor_threads(), 2u);
  EXPECT_LE(Runtime::default_executor_threads(), 4u);
}

// ---- blocking pool sizing ----------------------------------------------------------

asio::awaitable<void> stalled_step(Runtime& rt, std::shared_ptr<Gate> gate) {
  auto step = [gate] { gate->wait(); };
  co_await rt.run_blocking(std::move(step));
}

// A healthy printer's worker: per job a claim, a send and an outcome record, each a
// short blocking step.
asio::awaitable<void> deliver_jobs(Runtime& rt, int jobs, std::shared_ptr<std::atomic<int>> n) {
  for (int job = 0; job < jobs; ++job) {
    for (int step = 0; step < 3; ++step) {
      co_await rt.run_blocking([] { std::this_thread::sleep_for(1ms); });
    }
    n->fetch_add(1);
  }
}

TEST(Runtime, StalledPrintersDoNotHoldUpOtherPrintersJobs) {
  // A stalled printer occupies a blocking thread with its worker's send and another with
  // the status pass that probes it. Here those steps never end (while the gate is shut)
  // instead of taking 3 s + 5 s, and three more printers are stalled the same way: the
  // healthy printers' jobs must still all be delivered meanwhile.
  Runtime runtime;  // the default blocking pool
  auto gate = std::make_shared<Gate>();
  constexpr int kStalledPrinters = 4;
  std::vector<TaskHandle> stalled;
  for (int i = 0; i < kStalledPrinters; ++i) {
    stalled.push_back(runtime.spawn(stalled_step(runtime, gate)));  // its worker's send
  }
  stalled.push_back(runtime.spawn(stalled_step(runtime, gate)));  // the status pass

  constexpr int kHealthyPrinters = 3;
  constexpr int kJobs = 10;
  auto delivered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kHealthyPrinters; ++i) {
    runtime.spawn(deliver_jobs(runtime, kJobs, delivered));
  }
  EXPECT_TRUE(eventually([&] { return delivered->load() == kHealthyPrinters * kJobs; }));
  for (const auto& task : stalled) {
    EXPECT_FALSE(task.finished());
  }
  gate->open();
  for (const auto& task : stalled) {
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
  }
}

}  // namespace
}  // namespace dovrel::runtime
