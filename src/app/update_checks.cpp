#include "app/update_checks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "app/startup_task.hpp"
#include "logging/log.hpp"

// g++ 12 takes Asio's coroutine frame allocator, whose operator new and delete match, for
// a mismatched pair when it inlines them into a larger frame (GCC bug 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dovrel::app {

asio::awaitable<void> wait_on_runtime_timer(runtime::Clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

namespace {

// One run; a failure is logged as `warning`, a success not again.
asio::awaitable<void> run_and_warn(updater::AppHandle app,
                                   std::shared_ptr<updater::UpdateInFlight> in_flight,
                                   updater::UpdateTrigger trigger, std::string_view warning) {
  auto running = updater::run_update_check(std::move(app), std::move(in_flight), trigger);
  const Status ran = co_await std::move(running);
  if (!ran)
    logging::warn(kLibLogTarget, warning, {logging::display("error", ran.error())});
}

}  // namespace

asio::awaitable<void> startup_update_check(updater::AppHandle app,
                                           std::shared_ptr<updater::UpdateInFlight> in_flight,
                                           UpdateDelay delay) {
  auto waiting = delay(kStartupUpdateDelay);
  co_await std::move(waiting);
  auto running = run_and_warn(std::move(app), std::move(in_flight), updater::UpdateTrigger::startup,
                              "startup update check failed");
  co_await std::move(running);
}

asio::awaitable<void> tray_update_check(updater::AppHandle app,
                                        std::shared_ptr<updater::UpdateInFlight> in_flight) {
  auto running = run_and_warn(std::move(app), std::move(in_flight),
                              updater::UpdateTrigger::tray_menu, "manual update check failed");
  co_await std::move(running);
}

}  // namespace dovrel::app
