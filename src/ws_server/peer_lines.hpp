#pragma once

#include <cstdint>
#include <string_view>

#include "logging/budget.hpp"
#include "pairing/manager.hpp"
#include "ws_server/connection_state.hpp"

namespace dovrel::ws_server {

// The one budget that the lines about peers which have not authenticated share, whatever they
// do and however many connections they use (logging::LineBudget's default limits): lines
// anyone who can reach the port can cause at will, and which must not fill the day's log and
// silence the agent's own events. Its summaries go under the server's target.
logging::LogBudget& unauthenticated_peer_lines();

// The budget of a line about a peer: that one until the peer has authenticated, none after, so
// that the lines of authenticated devices are never left out.
inline logging::LogBudget* peer_lines(bool authenticated) {
  return authenticated ? nullptr : &unauthenticated_peer_lines();
}
inline logging::LogBudget* peer_lines(const ConnectionState& state,
                                      const pairing::PairingManager& pairing) {
  return peer_lines(is_authenticated(state, pairing));
}

// Tells in one WARN `message` (with the connection and `suppressed`) how many lines of one
// kind a connection's own limit left out; nothing when none was. Should the peers' budget leave
// that line out too, its count still reaches the budget's summary.
void log_left_out(std::string_view target, std::string_view message, const ConnectionState& state,
                  std::uint64_t left_out, const pairing::PairingManager& pairing);

}  // namespace dovrel::ws_server
