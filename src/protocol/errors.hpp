#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/envelope.hpp"

namespace dovrel::protocol {

// The codes of "error" envelopes.
inline constexpr std::string_view kCodeRateLimited = "rate_limited";
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeUnauthenticated = "unauthenticated";
inline constexpr std::string_view kCodeUnknownMessageType = "unknown_message_type";
inline constexpr std::string_view kCodePrintJobFailed = "print_job_failed";
inline constexpr std::string_view kCodeCannotCancel = "cannot_cancel";
inline constexpr std::string_view kCodeJobNotFound = "job_not_found";
inline constexpr std::string_view kCodeInternalError = "internal_error";
inline constexpr std::string_view kCodePairingFailed = "pairing_failed";
inline constexpr std::string_view kCodeRefreshFailed = "refresh_failed";

// An error whose message is always the same text.
struct ErrorText {
  std::string_view code;
  std::string_view message;
};

// The three refusals before dispatch, which carry a fresh id (make_error).
inline constexpr ErrorText kRateLimited{kCodeRateLimited, "Too many messages — slow down"};
inline constexpr ErrorText kMalformedEnvelope{kCodeBadRequest, "Malformed message envelope"};
inline constexpr ErrorText kUnauthenticated{kCodeUnauthenticated,
                                            "Send a valid auth message first"};

// Handler errors, which carry the request's id (make_error_reply).
inline constexpr ErrorText kInvalidPrintJobFields{kCodeBadRequest,
                                                  "Missing or invalid print_job fields"};
inline constexpr ErrorText kInvalidBase64{kCodeBadRequest, "bytesBase64 is not valid base64"};
inline constexpr ErrorText kNoBytesToSend{kCodeBadRequest, "Print job has no bytes to send"};
inline constexpr ErrorText kInvalidJobIdField{kCodeBadRequest, "Missing or invalid jobId field"};
inline constexpr ErrorText kCannotCancel{kCodeCannotCancel,
                                         "Job is already printing, finished, or does not exist"};
inline constexpr ErrorText kInvalidPairingCodeField{kCodeBadRequest,
                                                    "Missing or invalid pairing code field"};

// "Unknown message type '<type>'" and "No such job '<job id>'", the received text as is.
std::string unknown_message_type_text(std::string_view type);
std::string no_such_job_text(std::string_view job_id);

// The payload of every "error" envelope: {"code":..,"message":..}.
nlohmann::json error_payload(std::string_view code, std::string_view message);

// An "error" envelope with a fresh random id: for refusals before a message is dispatched.
Envelope make_error(std::string_view code, std::string_view message);
inline Envelope make_error(const ErrorText& error) {
  return make_error(error.code, error.message);
}

// An "error" envelope answering the request with the given id.
Envelope make_error_reply(std::string id, std::string_view code, std::string_view message);
inline Envelope make_error_reply(std::string id, const ErrorText& error) {
  return make_error_reply(std::move(id), error.code, error.message);
}

}  // namespace dovrel::protocol
