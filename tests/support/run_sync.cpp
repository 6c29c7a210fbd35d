/*
 * Busy-polls a caller's condition with one-millisecond sleeps on the steady clock, so wall-clock
 * changes cannot stretch or cut the wait.
 */
#include "support/run_sync.hpp"

#include <thread>

namespace dovrel::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dovrel::test
