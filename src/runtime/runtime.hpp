#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace dovrel::runtime {

namespace asio = boost::asio;

// The error text of a blocking step that was dropped before it ran (the blocking pool
// stopped first). `run_fallible` puts it after the step's name.
inline constexpr std::string_view kStepCancelled = "blocking step was cancelled before it ran";

// A handle on one task started by `Runtime::spawn`. Dropping it detaches the task, which
// runs on until it ends by itself. Thread-safe: `abort` may be called from any thread.
// A handle may outlive its runtime; the task has then ended.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Ends the task at its current wait: the awaited operation completes as cancelled,
  // the coroutine unwinds and releases everything it holds. A blocking step it awaits
  // keeps running on the pool; its result is dropped. Does nothing once the task ended.
  void abort() const;
  // Whether the task has ended (normally, by an exception, by abort, or because its
  // runtime was destroyed).
  bool finished() const;

  struct Control;

 private:
  friend class Runtime;
  TaskHandle(std::weak_ptr<Control> control, std::shared_ptr<const std::atomic<bool>> finished)
      : control_(std::move(control)), finished_(std::move(finished)) {}
  // Owned by the running task, so that nothing of the runtime outlives it here.
  std::weak_ptr<Control> control_;
  std::shared_ptr<const std::atomic<bool>> finished_;
};

// Inside a blocking step: false once the task that awaits the step has stopped waiting
// for it (the task was aborted); true while it still waits, and outside any step.
bool step_still_awaited();

namespace detail {
using BlockingStep = std::move_only_function<void()>;
// Runs `step` on the pool and resumes the caller on its own executor: nothing when the
// step ran to its end, else the description of why it did not (it threw, or it was
// dropped unrun). Throws operation_aborted when the awaiting task is cancelled.
asio::awaitable<std::optional<std::string>> run_step(asio::thread_pool::executor_type pool,
                                                     BlockingStep step);
}  // namespace detail

// Runs the blocking call `f` on `pool` and gives its value to the awaiting coroutine as
// `Result<R>` (R = what f returns, void included). The error side is the runtime's own
// description of a step that did not complete: `kStepCancelled` when the pool was
// stopped before the step ran, "blocking step threw: <what>" when f threw. A Result
// returned by f is not unwrapped: f returning Result<X> gives Result<Result<X>>.
// Aborting the awaiting task ends it at once (operation_aborted is thrown through it);
// the step still runs to its end on the pool and its value is dropped.
//
// g++ 12 destroys a lambda with captures (or any aggregate temporary) twice when it is
// written inside a co_await expression. Name the step first:
//     auto step = [bytes = std::move(bytes)] { ... };
//     auto sent = co_await runtime.run_blocking(std::move(step));
template <std::invocable F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(
    asio::thread_pool::executor_type pool, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto stepping = detail::run_step(pool, std::move(f));
    auto error = co_await std::move(stepping);
    if (error) {
      co_return fail(std::move(*error));
    }
    co_return Result<void>{};
  } else {
    // Shared with the step, which may outlive this coroutine when the task is aborted.
    auto value = std::make_shared<std::optional<R>>();
    detail::BlockingStep step = [value, f = std::move(f)]() mutable { value->emplace(f()); };
    auto stepping = detail::run_step(pool, std::move(step));
    auto error = co_await std::move(stepping);
    if (error) {
      co_return fail(std::move(*error));
    }
    co_return std::move(**value);
  }
}

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<std::expected<T, std::string>> = true;

// The name of a blocking step as its error text shows it when the step does not complete:
// letters, digits and underscores, checked at compile time, so that a format string
// ("enqueue task panicked: {}") cannot be passed for a name.
class StepName {
 public:
  // Implicit: a step is named by a literal at the call site.
  consteval StepName(const char* name) : text_(name) {
    if (text_.empty())
      throw "a step's name is empty";
    for (const char c : text_) {
      const bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word)
        throw "a step's name holds only letters, digits and underscores";
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

namespace detail {
// "<step_name> task panicked: <description>".
std::string panicked_text(std::string_view step_name, std::string_view description);

template <std::invocable F>
asio::awaitable<std::invoke_result_t<F&>> run_fallible_step(
    asio::thread_pool::executor_type pool, F f, std::optional<std::string_view> step_name) {
  auto stepping = run_blocking(pool, std::move(f));
  auto done = co_await std::move(stepping);
  if (!done) {
    if (step_name)
      co_return fail(panicked_text(*step_name, done.error()));
    co_return fail(std::move(done.error()));
  }
  co_return std::move(*done);
}
}  // namespace detail

// A blocking step that can fail by itself (it returns a Result) as one Result: the step's
// own value or error or, when the step did not complete, "<name> task panicked: " and the
// runtime's description of why ("enqueue task panicked: blocking step threw: ...").
template <std::invocable F>
requires is_result_v<std::invoke_result_t<F&>> asio::awaitable<std::invoke_result_t<F&>>
run_fallible(asio::thread_pool::executor_type pool, F f, StepName name) {
  return detail::run_fallible_step(pool, std::move(f), name.text());
}

// The same for a step without a name: the runtime's description alone.
template <std::invocable F>
requires is_result_v<std::invoke_result_t<F&>> asio::awaitable<std::invoke_result_t<F&>>
run_fallible(asio::thread_pool::executor_type pool, F f) {
  return detail::run_fallible_step(pool, std::move(f), std::nullopt);
}

// The agent's asynchronous runtime: one io_context run by a few executor threads for the
// coroutines, and a separate pool for blocking steps (SQL, sends, probes).
class Runtime {
 public:
  // Every worker awaits one blocking step at a time, so a printer that stalls (3 s to
  // refuse a connect, 5 s per stalled send) holds at most its worker's step plus the
  // status pass that probes it; 16 threads leave room for a dozen other printers' sends,
  // the SQL steps of the handlers and commands, and a further stalled printer or two.
  static constexpr std::size_t kBlockingThreads = 16;
  // max(2, hardware threads), at most 4.
  static std::size_t default_executor_threads();

  explicit Runtime(std::size_t executor_threads = default_executor_threads(),
                   std::size_t blocking_threads = kBlockingThreads);
  // Stops and joins every thread (see `stop`).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::thread_pool::executor_type blocking_executor();

  // Starts `task` on its own strand of the runtime; returns at once, from any thread.
  TaskHandle spawn(asio::awaitable<void> task);

  // Starts `task` on its own strand of the blocking pool, for a task that does little but
  // await blocking steps one after another (a queue worker): each step then runs on the
  // thread the task is on and the task resumes on the thread that ran it, so that going
  // from step to step wakes no other thread. Its timers wait on the pool too. Such a task
  // holds a pool thread only while it runs, as any step does; it may still resume while
  // `stop` runs, until the pool has stopped.
  TaskHandle spawn_on_pool(asio::awaitable<void> task);

  // `run_blocking` on this runtime's blocking pool.
  template <std::invocable F>
  asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(F f) {
    return runtime::run_blocking(blocking_executor(), std::move(f));
  }

  // `run_fallible` on this runtime's blocking pool.
  template <std::invocable F>
  requires is_result_v<std::invoke_result_t<F&>> asio::awaitable<std::invoke_result_t<F&>>
  run_fallible(F f, StepName name) {
    return runtime::run_fallible(blocking_executor(), std::move(f), name);
  }
  template <std::invocable F>
  requires is_result_v<std::invoke_result_t<F&>> asio::awaitable<std::invoke_result_t<F&>>
  run_fallible(F f) {
    return runtime::run_fallible(blocking_executor(), std::move(f));
  }

  // Stops the executors (no task resumes any more), then the blocking pool, and joins
  // all threads. Idempotent; must not be called from a runtime thread. Tasks that were
  // still suspended are destroyed with the runtime, releasing what they hold.
  void stop();

 private:
  TaskHandle spawn_on(asio::any_io_executor own_strand, asio::awaitable<void> task);

  // Declared first so that it is destroyed last: steps dropped by the pool's destruction
  // still post their completion to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

}  // namespace dovrel::runtime
