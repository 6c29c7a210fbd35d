// The handlers by which a page gets and keeps its right to use the agent: auth,
// complete_pairing, refresh_token and logout.

#include <nlohmann/json.hpp>
#include <string>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "protocol/errors.hpp"
#include "protocol/message_types.hpp"
#include "protocol/payloads.hpp"
#include "ws_server/handlers.hpp"
#include "ws_server/peer_lines.hpp"

namespace dovrel::ws_server {

namespace {

namespace mt = protocol::message_type;
using logging::display;
using logging::number;

// Reason texts placed in the auth-error payload and in the log line.
constexpr std::string_view kMissingToken = "missing or invalid token field";
constexpr std::string_view kEmptyToken = "token is empty";
constexpr std::string_view kTokenNotRecognized =
    "Token not recognized \u2014 pairing may have been revoked or expired. Please re-pair.";

// Every auth failure goes through here: an auth-error envelope with the request's id and the
// reason, sent before the connection is closed.
HandlerOutcome auth_error(const protocol::IncomingEnvelope& request, std::string_view reason) {
  nlohmann::json payload = nlohmann::json::object();
  payload["reason"] = reason;
  return HandlerOutcome::reply_then_close(
      protocol::make_envelope(mt::kAuthError, request.id, std::move(payload)));
}

}  // namespace

// The token is trimmed first, so one of only blanks fails as empty, not as unrecognized. On
// success the device id is stored in the connection state, which marks the connection
// authenticated. Any failure replies and closes.
HandlerOutcome handle_auth(const protocol::IncomingEnvelope& request, ConnectionState& state,
                           pairing::PairingManager& pairing) {
  auto payload = protocol::read_auth_payload(request.payload);
  if (!payload)
    return auth_error(request, kMissingToken);

  const std::string_view token = trim_white_space(payload->token);
  std::string_view reason = kEmptyToken;
  if (!token.empty()) {
    if (auto device_id = pairing.authenticate_token(token)) {
      logging::info(
          kHandlersLogTarget, "authentication succeeded",
          {display("connection_id", state.connection_id), display("device_id", *device_id)});
      nlohmann::json ok = nlohmann::json::object();
      ok["deviceId"] = *device_id;
      // Moved only after the log line and the reply payload have used the id.
      state.authenticated_device_id = std::move(*device_id);
      return HandlerOutcome::reply(protocol::make_envelope(mt::kAuthOk, request.id, std::move(ok)));
    }
    reason = kTokenNotRecognized;
  }
  logging::warn(kHandlersLogTarget, "authentication failed",
                {display("connection_id", state.connection_id), display("reason", reason)},
                peer_lines(state, pairing));
  return auth_error(request, reason);
}

// An unreadable payload gets a plain error reply and the connection stays open. A redeemed code
// yields the device id and its token, which go back in the reply. A failure counts against this
// connection.
HandlerOutcome handle_complete_pairing(const protocol::IncomingEnvelope& request,
                                       ConnectionState& state, pairing::PairingManager& pairing) {
  auto payload = protocol::read_complete_pairing_payload(request.payload);
  if (!payload) {
    return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kInvalidPairingCodeField));
  }

  auto device = pairing.redeem_pairing_code(payload->code, std::move(payload->cafe_id),
                                            std::move(payload->shop_id), std::move(payload->label));
  if (device) {
    logging::info(
        kHandlersLogTarget, "pairing completed on this connection",
        {display("connection_id", state.connection_id), display("device_id", device->device_id)});
    nlohmann::json complete = nlohmann::json::object();
    complete["deviceId"] = device->device_id;
    // The token is moved into the reply, and the device id into the state afterwards, so neither
    // is read after its move.
    complete["token"] = std::move(device->token);
    state.authenticated_device_id = std::move(device->device_id);
    return HandlerOutcome::reply(
        protocol::make_envelope(mt::kPairingComplete, request.id, std::move(complete)));
  }

  // The count belongs to this connection alone; a new connection starts again from zero.
  ++state.failed_pairing_attempts;
  // Taken once so both warnings count against the same budget.
  logging::LogBudget* const budget = peer_lines(state, pairing);
  logging::warn(kHandlersLogTarget, "pairing attempt failed",
                {display("connection_id", state.connection_id), display("reason", device.error()),
                 number("attempts", state.failed_pairing_attempts)},
                budget);
  protocol::Envelope error =
      protocol::make_error_reply(request.id, protocol::kCodePairingFailed, device.error());
  // At the limit the same error reply still goes out, then the connection closes; below it the
  // page may try again.
  if (state.failed_pairing_attempts >= kMaxFailedPairingAttempts) {
    logging::warn(kHandlersLogTarget, "too many failed pairing attempts, closing connection",
                  {display("connection_id", state.connection_id)}, budget);
    return HandlerOutcome::reply_then_close(std::move(error));
  }
  return HandlerOutcome::reply(std::move(error));
}

// A failed refresh answers with an error and leaves the connection open.
HandlerOutcome handle_refresh_token(const protocol::IncomingEnvelope& request,
                                    const ConnectionState& state,
                                    pairing::PairingManager& pairing) {
  // Without an authenticated device the empty id is passed on, and refresh_device_token's answer
  // for it decides the reply.
  const std::string device_id = state.authenticated_device_id.value_or(std::string());
  auto token = pairing.refresh_device_token(device_id);
  if (!token) {
    return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kCodeRefreshFailed, token.error()));
  }
  logging::info(kHandlersLogTarget, "token refreshed",
                {display("connection_id", state.connection_id), display("device_id", device_id)});
  nlohmann::json refreshed = nlohmann::json::object();
  refreshed["token"] = std::move(*token);
  return HandlerOutcome::reply(
      protocol::make_envelope(mt::kTokenRefreshed, request.id, std::move(refreshed)));
}

// The reply is logged_out and the connection closes whether or not the revoke succeeded; a
// reported problem only produces a warning.
HandlerOutcome handle_logout(const protocol::IncomingEnvelope& request,
                             const ConnectionState& state, pairing::PairingManager& pairing) {
  const std::string device_id = state.authenticated_device_id.value_or(std::string());
  if (auto revoked = pairing.revoke_paired_device(device_id)) {
    logging::info(kHandlersLogTarget, "device logged out (self-service)",
                  {display("connection_id", state.connection_id), display("device_id", device_id)});
  } else {
    logging::warn(kHandlersLogTarget, "logout revoke reported an issue",
                  {display("connection_id", state.connection_id), display("device_id", device_id),
                   display("reason", revoked.error())});
  }
  return HandlerOutcome::reply_then_close(
      protocol::make_envelope(mt::kLoggedOut, request.id, nlohmann::json::object()));
}

}  // namespace dovrel::ws_server
