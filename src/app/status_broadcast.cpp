/*
 * Builds and sends printer status notices. A loop waits on an interval, runs a status pass over
 * the context's registry and status store in the blocking pool, and turns each returned change
 * into an envelope with a fresh UUID on the broadcast sender. A pass that returns no result sends
 * nothing for that tick.
 */
#include "app/status_broadcast.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "core/uuid.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_types.hpp"
#include "runtime/interval.hpp"

namespace dovrel::app {

nlohmann::json printer_status_changed_payload(const printers::StatusChange& change) {
  nlohmann::json payload = nlohmann::json::object();
  payload["id"] = change.id;
  payload["role"] = change.role;
  payload["label"] = change.label;
  // The kind is derived from the change's target; the other fields are copied as they stand.
  payload["kind"] = printers::kind_of(change.target);
  payload["status"] = printers::status_to_json(change.status);
  return payload;
}

asio::awaitable<void> run_status_broadcast(runtime::Runtime& runtime,
                                           std::shared_ptr<ws_server::AgentContext> context,
                                           runtime::Clock::duration period) {
  runtime::Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    // Named before awaiting: g++ 12 destroys temporaries of a co_await expression twice.
    auto ticking = interval.tick();
    co_await std::move(ticking);

    // The lambda holds its own copy of the shared context pointer, so the registry and status
    // store stay alive while the pass runs on the blocking pool.
    auto pass = [context] {
      return printers::check_all_printers(*context->registry, *context->status);
    };
    auto passing = runtime.run_blocking(std::move(pass));
    Result<std::vector<printers::StatusChange>> changes = co_await std::move(passing);
    if (!changes) {
      continue;  // the pass did not complete; the next tick tries again
    }
    for (const printers::StatusChange& change : *changes) {
      // Dropped when no page is listening.
      (void)context->broadcast.send(
          protocol::make_envelope(protocol::message_type::kPrinterStatusChanged, new_uuid_v4(),
                                  printer_status_changed_payload(change)));
    }
  }
}

}  // namespace dovrel::app
