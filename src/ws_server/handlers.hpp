#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "pairing/manager.hpp"
#include "printers/registry.hpp"
#include "printers/status.hpp"
#include "protocol/envelope.hpp"
#include "queue/manager.hpp"
#include "ws_server/agent_context.hpp"
#include "ws_server/connection_state.hpp"

namespace dovrel::ws_server {

namespace asio = boost::asio;

inline constexpr std::string_view kHandlersLogTarget =
    "dovrel_print_agent_lib::ws_server::handlers";

// The failed complete_pairing that brings a connection's count to this closes it.
inline constexpr std::uint32_t kMaxFailedPairingAttempts = 10;

// Answers one text frame: the rate window, the envelope, the authentication gate, then the
// handler of its type. Exactly one outcome per frame. Awaits the queue's blocking steps;
// `text`, `state` and `context` must stay in place until it completes.
asio::awaitable<HandlerOutcome> handle_message(std::string_view text, ConnectionState& state,
                                               const ws_server::AgentContext& context);

// Logs how many refused messages went unlogged and were not told yet, if any; for the end of
// the connection (handle_message tells them with the next frame after their second).
void log_unlogged_refusals(ConnectionState& state, const pairing::PairingManager& pairing);

// The handlers. Each answers with the request's id; the references must stay in place
// until an awaitable one completes.
HandlerOutcome handle_ping(const protocol::IncomingEnvelope& request);
asio::awaitable<HandlerOutcome> handle_get_printers(const protocol::IncomingEnvelope& request,
                                                    const printers::PrinterRegistry& registry,
                                                    const printers::StatusManager& statuses);
asio::awaitable<HandlerOutcome> handle_print_job(const protocol::IncomingEnvelope& request,
                                                 const ConnectionState& state,
                                                 queue::QueueManager& queue);
asio::awaitable<HandlerOutcome> handle_cancel_job(const protocol::IncomingEnvelope& request,
                                                  queue::QueueManager& queue);
asio::awaitable<HandlerOutcome> handle_get_job_status(const protocol::IncomingEnvelope& request,
                                                      queue::QueueManager& queue);

HandlerOutcome handle_auth(const protocol::IncomingEnvelope& request, ConnectionState& state,
                           pairing::PairingManager& pairing);
HandlerOutcome handle_complete_pairing(const protocol::IncomingEnvelope& request,
                                       ConnectionState& state, pairing::PairingManager& pairing);
HandlerOutcome handle_refresh_token(const protocol::IncomingEnvelope& request,
                                    const ConnectionState& state, pairing::PairingManager& pairing);
HandlerOutcome handle_logout(const protocol::IncomingEnvelope& request,
                             const ConnectionState& state, pairing::PairingManager& pairing);

}  // namespace dovrel::ws_server
