#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"

namespace dovrel::runtime::test {

// Generous: the suites also run under ThreadSanitizer on a loaded two-core machine.
inline constexpr std::chrono::seconds kDeadline{30};

// Runs `task` on `runtime` and waits for its value (or exception).
template <class T>
T run_sync(Runtime& runtime, asio::awaitable<T> task) {
  return dovrel::test::run_sync(runtime, std::move(task), kDeadline);
}

// Polls `condition` until it holds or the deadline passes; returns whether it held.
inline bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dovrel::runtime::test
