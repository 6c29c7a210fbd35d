#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "printers/status.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake_signal.hpp"
#include "ws_server/agent_context.hpp"

namespace dovrel::app {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kStatusPassPeriod{10};

// The payload of a "printer_status_changed" envelope: id, kind, label, role and status,
// keys in sorted order.
nlohmann::json printer_status_changed_payload(const printers::StatusChange& change);

// The periodic status loop over the context's printers and their statuses: a pass at once
// and then every `period` (overdue passes run back to back until the schedule has caught
// up), each in the blocking pool, and one "printer_status_changed" envelope per change on
// the context's broadcast sender. Runs until its task ends; `runtime` must outlive it.
asio::awaitable<void> run_status_broadcast(runtime::Runtime& runtime,
                                           std::shared_ptr<ws_server::AgentContext> context,
                                           runtime::Clock::duration period = kStatusPassPeriod);

}  // namespace dovrel::app
