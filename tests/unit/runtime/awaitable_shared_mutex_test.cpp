#include "runtime/awaitable_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"

namespace dovrel::runtime {
namespace {

using test::eventually;
using test::run_sync;

asio::awaitable<void> read_once(AwaitableSharedMutex& mutex, std::atomic<int>& reads) {
  auto locking = mutex.lock_shared_async();
  co_await std::move(locking);
  reads.fetch_add(1);
  mutex.unlock_shared();
}

asio::awaitable<int> nothing_much() {
  co_return 7;
}

TEST(AwaitableSharedMutex, TasksWaitForTheWriterWithoutHoldingTheirThread) {
  Runtime runtime(1, 1);
  AwaitableSharedMutex mutex;
  std::atomic<int> reads{0};
  std::unique_lock writing(mutex);
  for (int i = 0; i < 3; ++i)
    runtime.spawn(read_once(mutex, reads));
  // The runtime's only thread is free for other work while the readers wait...
  EXPECT_EQ(run_sync(runtime, nothing_much()), 7);
  EXPECT_EQ(reads.load(), 0);
  // ... and they all go on once the writer lets go.
  writing.unlock();
  EXPECT_TRUE(eventually([&] { return reads.load() == 3; }));
  // A free lock is taken at once, beside a blocking reader.
  std::shared_lock reading(mutex);
  run_sync(runtime, read_once(mutex, reads));
  EXPECT_EQ(reads.load(), 4);
}

asio::awaitable<void> read_many(AwaitableSharedMutex& mutex, int times, std::atomic<int>& reads) {
  for (int i = 0; i < times; ++i) {
    auto reading = read_once(mutex, reads);
    co_await std::move(reading);
  }
}

TEST(AwaitableSharedMutex, NoWaitingTaskIsForgottenWhileWritersComeAndGo) {
  Runtime runtime(2, 1);
  AwaitableSharedMutex mutex;
  std::atomic<int> reads{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      while (!done.load()) {
        {
          std::lock_guard writing(mutex);
          std::this_thread::yield();
        }
        // Readers get their turn between writers, as between status passes.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  constexpr int kTasks = 4;
  constexpr int kReads = 200;
  for (int t = 0; t < kTasks; ++t)
    runtime.spawn(read_many(mutex, kReads, reads));
  const bool all_read = eventually([&] { return reads.load() == kTasks * kReads; });
  done.store(true);
  for (auto& writer : writers)
    writer.join();
  EXPECT_TRUE(all_read) << reads.load();
}

}  // namespace
}  // namespace dovrel::runtime
