#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "runtime/wake_signal.hpp"

namespace dovrel::runtime {

namespace asio = boost::asio;

// A reader-writer lock whose shared side a coroutine can also wait for without blocking the
// thread it runs on. Writers (and blocking readers) use it as a std::shared_mutex; while a
// writer holds the lock or waits for it, `lock_shared_async` suspends only the awaiting
// task, which goes on once the last such writer has let go. Safe from any thread.
class AwaitableSharedMutex {
 public:
  AwaitableSharedMutex() = default;
  AwaitableSharedMutex(const AwaitableSharedMutex&) = delete;
  AwaitableSharedMutex& operator=(const AwaitableSharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared() { mutex_.lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

  // Completes holding the shared lock; the caller unlocks it with unlock_shared.
  asio::awaitable<void> lock_shared_async();

 private:
  std::shared_mutex mutex_;
  std::mutex gate_;          // guards the two below; never held while waiting for mutex_
  std::size_t writers_ = 0;  // holding the lock or waiting for it
  std::vector<std::shared_ptr<WakeSignal>> waiting_;
};

}  // namespace dovrel::runtime
