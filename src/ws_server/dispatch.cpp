// handle_message: what every text frame of a page goes through before its handler.

#include <string>

#include "logging/log.hpp"
#include "protocol/errors.hpp"
#include "protocol/message_types.hpp"
#include "ws_server/handlers.hpp"

namespace dovrel::ws_server {

namespace {

namespace mt = protocol::message_type;
using logging::display;

// A fixed window per connection. Refused messages count too, so a page that keeps sending
// stays refused until its window has run out.
bool within_rate_limit(ConnectionState& state) {
  const MonotonicClock::time_point now = MonotonicClock::now();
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

bool allowed_before_authentication(std::string_view type) {
  return type == mt::kAuth || type == mt::kPing || type == mt::kCompletePairing;
}

}  // namespace

asio::awaitable<HandlerOutcome> handle_message(std::string_view text, ConnectionState& state,
                                               const ws_server::AgentContext& context) {
  // Before reading, so that a flood costs no parsing once the limit is reached.
  if (!within_rate_limit(state)) {
    logging::warn(kHandlersLogTarget, "rate limit exceeded, rejecting message",
                  {display("connection_id", state.connection_id)});
    co_return HandlerOutcome::reply(protocol::make_error(protocol::kRateLimited));
  }

  auto read = protocol::read_envelope(text);
  if (!read) {
    logging::warn(kHandlersLogTarget, "could not parse message envelope",
                  {display("connection_id", state.connection_id), display("error", read.error())});
    co_return HandlerOutcome::reply(protocol::make_error(protocol::kMalformedEnvelope));
  }
  const protocol::IncomingEnvelope& request = *read;
  logging::info(kHandlersLogTarget, "message received",
                {display("connection_id", state.connection_id), display("msg_type", request.type),
                 display("msg_id", request.id)});

  // Before the type is looked up: an unknown type on a connection that has not
  // authenticated is answered as unauthenticated.
  if (!allowed_before_authentication(request.type) && !is_authenticated(state, *context.pairing)) {
    logging::warn(
        kHandlersLogTarget, "rejected: not authenticated yet",
        {display("connection_id", state.connection_id), display("msg_type", request.type)});
    co_return HandlerOutcome::reply(protocol::make_error(protocol::kUnauthenticated));
  }

  const std::string_view type = request.type;
  if (type == mt::kAuth)
    co_return handle_auth(request, state, *context.pairing);
  if (type == mt::kPing)
    co_return handle_ping(request);
  if (type == mt::kLogout)
    co_return handle_logout(request, state, *context.pairing);
  if (type == mt::kPrintJob) {
    auto handling = handle_print_job(request, state, *context.queue);
    co_return co_await std::move(handling);
  }
  if (type == mt::kCancelJob) {
    auto handling = handle_cancel_job(request, *context.queue);
    co_return co_await std::move(handling);
  }
  if (type == mt::kGetPrinters)
    co_return handle_get_printers(request, *context.registry, *context.status);
  if (type == mt::kRefreshToken)
    co_return handle_refresh_token(request, state, *context.pairing);
  if (type == mt::kGetJobStatus) {
    auto handling = handle_get_job_status(request, *context.queue);
    co_return co_await std::move(handling);
  }
  if (type == mt::kCompletePairing)
    co_return handle_complete_pairing(request, state, *context.pairing);

  logging::warn(
      kHandlersLogTarget, "unknown message type",
      {display("connection_id", state.connection_id), logging::text("msg_type", request.type)});
  co_return HandlerOutcome::reply(protocol::make_error_reply(
      request.id, protocol::kCodeUnknownMessageType, protocol::unknown_message_type_text(type)));
}

}  // namespace dovrel::ws_server
