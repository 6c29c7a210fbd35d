#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "runtime/wake_signal.hpp"
#include "updater/run.hpp"

namespace dovrel::app {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kStartupUpdateDelay{8};

// How the start-up check lets its delay pass: on the runtime's timer, unless a test hands
// in a clock of its own.
using UpdateDelay = std::function<asio::awaitable<void>(runtime::Clock::duration)>;
asio::awaitable<void> wait_on_runtime_timer(runtime::Clock::duration delay);

// The start-up update check: waits 8 s, then runs one update check with the trigger
// "startup"; a failed run is logged as a warning. Runs once per process and is never
// retried.
asio::awaitable<void> startup_update_check(updater::AppHandle app,
                                           std::shared_ptr<updater::UpdateInFlight> in_flight,
                                           UpdateDelay delay = wait_on_runtime_timer);

// The tray's "Check for Updates": one update check at once with the trigger "tray_menu";
// a failed run is logged as a warning.
asio::awaitable<void> tray_update_check(updater::AppHandle app,
                                        std::shared_ptr<updater::UpdateInFlight> in_flight);

}  // namespace dovrel::app
