#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"

namespace dovrel::runtime::test {

// Generous: the suites also run under ThreadSanitizer on a loaded two-core machine.
inline constexpr std::chrono::seconds kDeadline{30};

// Runs `task` on `runtime` and waits for its value (or exception).
template <class T>
T run_sync(Runtime& runtime, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn(
      [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), promise));
  if (future.wait_for(kDeadline) != std::future_status::ready) {
    throw std::runtime_error("the task did not finish before the deadline");
  }
  return future.get();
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
