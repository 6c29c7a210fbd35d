// handle_message: what every text frame of a page goes through before its handler.

#include <algorithm>
#include <array>
#include <string>

#include "logging/log.hpp"
#include "protocol/errors.hpp"
#include "protocol/message_types.hpp"
#include "ws_server/handlers.hpp"
#include "ws_server/peer_lines.hpp"

namespace dovrel::ws_server {

namespace {

namespace mt = protocol::message_type;
using logging::display;
using logging::outside_display;

// A fixed window per connection. Refused messages count too, so a page that keeps sending
// stays refused until its window has run out.
bool within_rate_limit(ConnectionState& state, MonotonicClock::time_point now) {
  const MonotonicClock::duration elapsed = now > state.rate_window_start
                                               ? now - state.rate_window_start
                                               : MonotonicClock::duration::zero();
  if (elapsed >= state.rate_window) {
    state.rate_window_start = now;
    state.rate_count = 1;
  } else {
    ++state.rate_count;
  }
  return state.rate_count <= state.rate_limit;
}

using Request = protocol::IncomingEnvelope;
using Context = ws_server::AgentContext;
using Outcome = asio::awaitable<HandlerOutcome>;

// One message type a page may send: the handler that answers it, and whether a connection
// that has not authenticated may send it.
struct Route {
  std::string_view type;
  Outcome (*handler)(const Request&, ConnectionState&, const Context&);
  bool allowed_before_authentication;
};

// Every type answered, compared byte for byte.
constexpr std::array<Route, 9> kRoutes{{
    {mt::kAuth,
     [](const Request& r, ConnectionState& s, const Context& c) -> Outcome {
       co_return handle_auth(r, s, *c.pairing);
     },
     true},
    {mt::kPing,
     [](const Request& r, ConnectionState&, const Context&) -> Outcome {
       co_return handle_ping(r);
     },
     true},
    {mt::kLogout,
     [](const Request& r, ConnectionState& s, const Context& c) -> Outcome {
       co_return handle_logout(r, s, *c.pairing);
     },
     false},
    {mt::kPrintJob,
     [](const Request& r, ConnectionState& s, const Context& c) -> Outcome {
       return handle_print_job(r, s, *c.queue);
     },
     false},
    {mt::kCancelJob,
     [](const Request& r, ConnectionState&, const Context& c) -> Outcome {
       return handle_cancel_job(r, *c.queue);
     },
     false},
    {mt::kGetPrinters,
     [](const Request& r, ConnectionState&, const Context& c) -> Outcome {
       return handle_get_printers(r, *c.registry, *c.status);
     },
     false},
    {mt::kRefreshToken,
     [](const Request& r, ConnectionState& s, const Context& c) -> Outcome {
       co_return handle_refresh_token(r, s, *c.pairing);
     },
     false},
    {mt::kGetJobStatus,
     [](const Request& r, ConnectionState&, const Context& c) -> Outcome {
       return handle_get_job_status(r, *c.queue);
     },
     false},
    {mt::kCompletePairing,
     [](const Request& r, ConnectionState& s, const Context& c) -> Outcome {
       co_return handle_complete_pairing(r, s, *c.pairing);
     },
     true},
}};

const Route* route_of(std::string_view type) {
  const auto found =
      std::ranges::find_if(kRoutes, [&](const Route& route) { return route.type == type; });
  return found == kRoutes.end() ? nullptr : &*found;
}

void log_left_out_refusals(const ConnectionState& state, std::uint64_t left_out,
                           const pairing::PairingManager& pairing) {
  log_left_out(kHandlersLogTarget, "refused messages not logged", state, left_out, pairing);
}

}  // namespace

void log_unlogged_refusals(ConnectionState& state, const pairing::PairingManager& pairing) {
  log_left_out_refusals(state, state.refusal_lines.take_left_out(), pairing);
}

// Refused messages cost a page nothing to send, and a page that sends them without end would
// otherwise have the agent write a line or two for each. Of those a connection refuses in one
// second only the first few are logged; the rest are told as a count with the next frame
// after that second, or at the end of the connection.
asio::awaitable<HandlerOutcome> handle_message(std::string_view text, ConnectionState& state,
                                               const ws_server::AgentContext& context) {
  const MonotonicClock::time_point now = MonotonicClock::now();
  log_left_out_refusals(state, state.refusal_lines.take_left_out(now), *context.pairing);

  // Before reading, so that a flood costs no parsing once the limit is reached.
  if (!within_rate_limit(state, now)) {
    if (state.refusal_lines.admit(now)) {
      logging::warn(kHandlersLogTarget, "rate limit exceeded, rejecting message",
                    {display("connection_id", state.connection_id)},
                    peer_lines(state, *context.pairing));
    }
    co_return HandlerOutcome::reply(protocol::make_error(protocol::kRateLimited));
  }

  const bool authenticated = is_authenticated(state, *context.pairing);
  logging::LogBudget* const budget = peer_lines(authenticated);
  auto read = protocol::read_envelope(text);
  if (!read) {
    // Before authentication it is refused like any message but the three that may come then.
    if (authenticated || state.refusal_lines.admit(now)) {
      logging::warn(
          kHandlersLogTarget, "could not parse message envelope",
          {display("connection_id", state.connection_id), outside_display("error", read.error())},
          budget);
    }
    co_return HandlerOutcome::reply(protocol::make_error(protocol::kMalformedEnvelope));
  }
  const protocol::IncomingEnvelope& request = *read;

  // Before the type is looked up: an unknown type on a connection that has not
  // authenticated is answered as unauthenticated.
  const Route* route = route_of(request.type);
  const bool allowed_before_authentication = route && route->allowed_before_authentication;
  const bool refused = !allowed_before_authentication && !authenticated;
  // A refused message's two lines are written or left out together.
  const bool logged = !refused || state.refusal_lines.admit(now);
  if (logged) {
    logging::info(
        kHandlersLogTarget, "message received",
        {display("connection_id", state.connection_id), outside_display("msg_type", request.type),
         outside_display("msg_id", request.id)},
        budget);
  }
  if (refused) {
    if (logged) {
      logging::warn(kHandlersLogTarget, "rejected: not authenticated yet",
                    {display("connection_id", state.connection_id),
                     outside_display("msg_type", request.type)},
                    budget);
    }
    co_return HandlerOutcome::reply(protocol::make_error(protocol::kUnauthenticated));
  }

  if (route) {
    auto handling = route->handler(request, state, context);
    co_return co_await std::move(handling);
  }

  logging::warn(kHandlersLogTarget, "unknown message type",
                {display("connection_id", state.connection_id),
                 logging::outside_text("msg_type", request.type)});
  co_return HandlerOutcome::reply(
      protocol::make_error_reply(request.id, protocol::kCodeUnknownMessageType,
                                 protocol::unknown_message_type_text(request.type)));
}

}  // namespace dovrel::ws_server
