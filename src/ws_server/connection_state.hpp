#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/throttle.hpp"
#include "pairing/manager.hpp"
#include "protocol/envelope.hpp"

namespace dovrel::ws_server {

using MonotonicClock = std::chrono::steady_clock;

// Of the messages a connection has refused in one second (over the rate limit, or for want
// of authentication), this many are logged; the others are told as a count.
inline constexpr std::uint32_t kRefusalsLoggedPerSecond = 3;
// The same for the non-text frames of a connection that has authenticated.
inline constexpr std::uint32_t kNonTextFramesLoggedPerSecond = 3;

// The record one WebSocket connection keeps about itself. It belongs to the connection's
// task alone: the loop, dispatch and the handlers read and change it one after another.
struct ConnectionState {
  // Set by a successful auth or complete_pairing, replacing an earlier device; never
  // cleared. It counts only while that device is still paired (is_authenticated).
  std::optional<std::string> authenticated_device_id;
  MonotonicClock::time_point connected_at;
  MonotonicClock::time_point rate_window_start;
  MonotonicClock::duration rate_window = std::chrono::seconds(1);
  std::uint32_t rate_limit = 20;
  std::uint32_t rate_count = 0;
  std::string connection_id;  // a fresh random UUID, hyphenated lower case
  std::uint32_t failed_pairing_attempts = 0;
  logging::LineThrottle refusal_lines{kRefusalsLoggedPerSecond, std::chrono::seconds(1)};
  logging::LineThrottle non_text_lines{kNonTextFramesLoggedPerSecond, std::chrono::seconds(1)};

  // A new connection's state: no device, an empty rate window starting now, a fresh id.
  ConnectionState();
};

// True only while the connection's device is set and still in the paired-device list, so
// that revoking a device ends the authentication of its open connections at once.
bool is_authenticated(const ConnectionState& state, const pairing::PairingManager& pairing);

// The answer to one text frame: the envelope to send, and whether the connection then
// sends a Close frame and ends.
struct HandlerOutcome {
  enum class Kind { Reply, ReplyThenClose };

  Kind kind = Kind::Reply;
  protocol::Envelope envelope;

  static HandlerOutcome reply(protocol::Envelope envelope) {
    return {Kind::Reply, std::move(envelope)};
  }
  static HandlerOutcome reply_then_close(protocol::Envelope envelope) {
    return {Kind::ReplyThenClose, std::move(envelope)};
  }
  bool closes() const { return kind == Kind::ReplyThenClose; }
};

}  // namespace dovrel::ws_server
