/*
 * Builds a new connection's starting record and decides, on each call, whether its device still
 * counts as authenticated by asking the pairing list.
 */
#include "ws_server/connection_state.hpp"

#include "core/uuid.hpp"

namespace dovrel::ws_server {

ConnectionState::ConnectionState()
    : connected_at(MonotonicClock::now()),
      rate_window_start(MonotonicClock::now()),
      connection_id(new_uuid_v4()) {}

bool is_authenticated(const ConnectionState& state, const pairing::PairingManager& pairing) {
  return state.authenticated_device_id && pairing.is_device_paired(*state.authenticated_device_id);
}

}  // namespace dovrel::ws_server
