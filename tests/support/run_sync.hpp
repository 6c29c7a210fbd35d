#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace dovrel::test {

// How long a test waits for something that should happen at once. Generous: the suites
// also run under sanitizers on a loaded two-core machine, and a passing test never waits
// for it.
inline constexpr std::chrono::milliseconds kTestDeadline{60'000};

// Runs `task` on `runtime` and waits for its value (or exception).
template <class T>
T run_sync(runtime::Runtime& runtime, boost::asio::awaitable<T> task,
           std::chrono::milliseconds deadline = kTestDeadline) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn([](boost::asio::awaitable<T> t,
                   std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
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
  if (future.wait_for(deadline) != std::future_status::ready) {
    throw std::runtime_error("the task did not finish before the deadline");
  }
  return future.get();
}

// Polls `condition` until it holds or the deadline passes; returns whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kTestDeadline);

}  // namespace dovrel::test
