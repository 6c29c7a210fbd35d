/*
 * Gives waiting writers precedence over async readers. lock counts the writer under gate_ before
 * blocking on mutex_. While that count is non-zero, lock_shared_async parks a WakeSignal instead
 * of locking. unlock wakes every parked reader once the count returns to zero, and each woken
 * reader re-checks the count.
 */
#include "runtime/awaitable_shared_mutex.hpp"

#include <utility>

namespace dovrel::runtime {

void AwaitableSharedMutex::lock() {
  {
    std::lock_guard guard(gate_);
    ++writers_;
  }
  mutex_.lock();
}

void AwaitableSharedMutex::unlock() {
  mutex_.unlock();
  std::vector<std::shared_ptr<WakeSignal>> woken;
  {
    std::lock_guard guard(gate_);
    // A reader woken while another writer is still counted parks again.
    if (--writers_ == 0)
      woken.swap(waiting_);
  }
  for (const auto& signal : woken)
    signal->notify();
}

asio::awaitable<void> AwaitableSharedMutex::lock_shared_async() {
  for (;;) {
    auto signal = std::make_shared<WakeSignal>();
    {
      std::lock_guard guard(gate_);
      // With no writer counted, none holds mutex_ or waits for it: this cannot block.
      if (writers_ == 0) {
        mutex_.lock_shared();
        break;
      }
      waiting_.push_back(signal);
    }
    auto waiting = signal->wait();
    co_await std::move(waiting);
  }
}

}  // namespace dovrel::runtime
