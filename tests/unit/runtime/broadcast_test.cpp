/*
 * Tests the bounded broadcast channel. Each receiver gets the values sent after it subscribed. A
 * receiver that falls more than the capacity behind loses the oldest values and learns how many in
 * one Lagged result. Send fails only when no receiver exists. A receiver sees Closed once every
 * sender copy is gone and the remaining values have been read. Receivers can poll with try_receive
 * or await receive on the runtime, and one shared WakeSignal doorbell can wake a single task for
 * several receivers.
 */
#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"

namespace dovrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run_sync;

using Channel = Broadcast<int>;

// Everything the receiver holds now: values in order, a lag as -(count).
std::vector<long> drain(Channel::Receiver& receiver) {
  std::vector<long> got;
  for (;;) {
    // Stops at the first Empty or Closed, so it never waits and returns exactly what was buffered
    // for this receiver.
    auto r = receiver.try_receive();
    switch (r.kind) {
      case RecvKind::Value:
        got.push_back(*r.value);
        break;
      case RecvKind::Lagged:
        got.push_back(-static_cast<long>(r.skipped));
        break;
      case RecvKind::Empty:
      case RecvKind::Closed:
        return got;
    }
  }
}

// Half-open: range(44, 300) holds 44 through 299.
std::vector<long> range(long from, long to) {
  std::vector<long> values;
  for (long v = from; v < to; ++v) {
    values.push_back(v);
  }
  return values;
}

TEST(Broadcast, AReceiverSeesOnlyWhatIsSentAfterItSubscribed) {
  auto sender = Channel::create(256);
  auto early = sender.subscribe();
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  auto late = sender.subscribe();
  EXPECT_EQ(late.try_receive().kind, RecvKind::Empty);
  ASSERT_TRUE(sender.send(3));
  EXPECT_EQ(drain(late), (std::vector<long>{3}));
  EXPECT_EQ(drain(early), (std::vector<long>{1, 2, 3}));
}

TEST(Broadcast, ASlowReceiverLosesTheOldestAndLearnsHowMany) {
  auto sender = Channel::create(256);
  auto receiver = sender.subscribe();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(sender.send(i));
  }
  // 300 sends into capacity 256 overflow by 300 - 256 = 44, so there is one lag of 44 followed by
  // 44 through 299.
  std::vector<long> expected{-44};
  auto newest = range(44, 300);
  expected.insert(expected.end(), newest.begin(), newest.end());
  EXPECT_EQ(drain(receiver), expected);

  // A receiver that has caught up and then falls behind again.
  for (int i = 300; i < 300 + 256 + 1; ++i) {
    ASSERT_TRUE(sender.send(i));
  }
  expected = {-1};
  // The 257 further sends (300 through 556) overflow by one: 300 is lost and 301 through 556
  // remain.
  newest = range(301, 557);
  expected.insert(expected.end(), newest.begin(), newest.end());
  EXPECT_EQ(drain(receiver), expected);
}

TEST(Broadcast, CapacityIsExact) {
  auto sender = Channel::create(3);
  auto receiver = sender.subscribe();
  for (int i = 0; i < 3; ++i) {
    sender.send(i);
  }
  EXPECT_EQ(drain(receiver), (std::vector<long>{0, 1, 2}));
  for (int i = 3; i < 7; ++i) {
    sender.send(i);
  }
  // The capacity of 3 holds exactly three values, so of the four values 3 through 6 only 3 is
  // lost.
  EXPECT_EQ(drain(receiver), (std::vector<long>{-1, 4, 5, 6}));
}

TEST(Broadcast, SendFailsOnlyWithoutReceivers) {
  auto sender = Channel::create(4);
  // The send result says whether any receiver existed at that moment.
  EXPECT_FALSE(sender.send(1));
  {
    auto receiver = sender.subscribe();
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(drain(receiver), (std::vector<long>{2}));
  }
  // Once the only receiver is dropped, send fails again.
  EXPECT_FALSE(sender.send(3));
  // Values sent while nobody listened are not kept for later subscribers.
  auto receiver = sender.subscribe();
  EXPECT_EQ(receiver.try_receive().kind, RecvKind::Empty);
}

TEST(Broadcast, ReceiversAreIndependent) {
  auto sender = Channel::create(4);
  auto fast = sender.subscribe();
  auto slow = sender.subscribe();
  sender.send(1);
  sender.send(2);
  EXPECT_EQ(drain(fast), (std::vector<long>{1, 2}));
  for (int i = 3; i <= 6; ++i) {
    sender.send(i);
  }
  EXPECT_EQ(drain(fast), (std::vector<long>{3, 4, 5, 6}));
  // When 3 through 6 filled the capacity of 4, slow lost 1 and 2 and sees a lag of 2. fast had
  // already drained and lost nothing.
  EXPECT_EQ(drain(slow), (std::vector<long>{-2, 3, 4, 5, 6}));
  // Dropping one receiver leaves the other untouched.
  { auto gone = std::move(slow); }
  sender.send(7);
  EXPECT_EQ(drain(fast), (std::vector<long>{7}));
}

// The channel stays open while any sender copy exists. After the last one goes, buffered values
// are still delivered before Closed, and Closed then repeats.
TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterTheRestIsTaken) {
  auto sender = std::make_optional(Channel::create(8));
  auto receiver = sender->subscribe();
  auto copy = std::make_optional(*sender);
  sender->send(1);
  sender.reset();
  copy->send(2);
  EXPECT_EQ(receiver.try_receive().value, 1);
  copy.reset();
  EXPECT_EQ(receiver.try_receive().value, 2);
  EXPECT_EQ(receiver.try_receive().kind, RecvKind::Closed);
  EXPECT_EQ(receiver.try_receive().kind, RecvKind::Closed);
}

TEST(Broadcast, ManySendersAtOnceLoseNothingUnaccounted) {
  // Eight threads send while a task receives; the task falls behind at times. Every
  // value is either received or counted in a lag, and each thread's values arrive in
  // the order sent.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  Runtime runtime;
  auto sender = Channel::create(256);
  auto receiver = sender.subscribe();

  struct Tally {
    std::uint64_t values = 0;
    std::uint64_t skipped = 0;
    bool in_order = true;
  };
  auto reading = [](Channel::Receiver r) -> asio::awaitable<Tally> {
    Tally tally;
    std::vector<int> last(kThreads, -1);
    for (;;) {
      auto got = co_await r.receive();
      if (got.kind == RecvKind::Closed) {
        co_return tally;
      }
      if (got.kind == RecvKind::Lagged) {
        tally.skipped += got.skipped;
        continue;
      }
      ++tally.values;
      // Each value encodes its thread and sequence as t * 2000 + i, so division and remainder
      // recover both, and one thread's sequence must keep rising.
      const int thread = *got.value / kPerThread;
      const int seq = *got.value % kPerThread;
      tally.in_order = tally.in_order && seq > last[thread];
      last[thread] = seq;
    }
  }(std::move(receiver));

  // Each thread holds its own sender; the channel closes when the last thread ends.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([copy = sender, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(copy.send(t * kPerThread + i));
      }
    });
  }
  { auto dropped = std::move(sender); }
  const Tally tally = run_sync(runtime, std::move(reading));
  for (auto& thread : threads) {
    thread.join();
  }
  // Every sent value is counted exactly once, either as received or inside a lag.
  EXPECT_EQ(tally.values + tally.skipped, std::uint64_t{kThreads * kPerThread});
  EXPECT_GT(tally.values, 0u);
  EXPECT_TRUE(tally.in_order);
}

TEST(Broadcast, ReceiveWaitsForTheNextValueAndForTheClose) {
  Runtime runtime;
  auto sender = std::make_optional(Channel::create(8));
  auto receiver = sender->subscribe();
  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    sender->send(42);
  });
  // receive suspends until the other thread's value arrives about 10 ms later.
  auto first = run_sync(runtime, receiver.receive());
  later.join();
  ASSERT_EQ(first.kind, RecvKind::Value);
  EXPECT_EQ(*first.value, 42);

  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    // Dropping the last sender wakes the pending receive with Closed.
    sender.reset();
  });
  EXPECT_EQ(run_sync(runtime, receiver.receive()).kind, RecvKind::Closed);
  closer.join();
}

TEST(Broadcast, OneDoorbellServesSeveralReceivers) {
  // The connection loop's pattern: poll every source, sleep on one shared doorbell when
  // none is ready.
  Runtime runtime;
  auto a = Channel::create(8);
  auto b = Channel::create(8);
  auto from_a = a.subscribe();
  auto from_b = b.subscribe();
  auto bell = std::make_shared<WakeSignal>();
  // Both receivers ring the same bell, so one wait covers both channels.
  from_a.set_doorbell(bell);
  from_b.set_doorbell(bell);

  auto wait_for_any = [](Channel::Receiver& ra, Channel::Receiver& rb,
                         std::shared_ptr<WakeSignal> doorbell) -> asio::awaitable<long> {
    for (;;) {
      for (auto* r : {&ra, &rb}) {
        auto got = r->try_receive();
        if (got.kind == RecvKind::Value) {
          co_return *got.value;
        }
      }
      // Sleeps only after every receiver was polled empty; any value that arrives later rings the
      // bell and the loop polls again.
      co_await doorbell->wait();
    }
  };
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    b.send(7);
  });
  EXPECT_EQ(run_sync(runtime, wait_for_any(from_a, from_b, bell)), 7);
  sender.join();

  // A value already waiting when the doorbell is changed still rings the new one.
  a.send(8);
  auto fresh = std::make_shared<WakeSignal>();
  from_a.set_doorbell(fresh);
  EXPECT_EQ(run_sync(runtime, wait_for_any(from_a, from_b, fresh)), 8);
}

}  // namespace
}  // namespace dovrel::runtime
