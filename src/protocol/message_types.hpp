/*
 * Holds string constants only. Each is an inline constexpr view of a literal, so every translation
 * unit shares one definition and nothing is allocated.
 */
#pragma once

#include <string_view>

// The `type` of every envelope the agent reads or writes, compared byte for byte.
namespace dovrel::protocol::message_type {

// Sent by pages.
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kCompletePairing = "complete_pairing";
inline constexpr std::string_view kRefreshToken = "refresh_token";
inline constexpr std::string_view kLogout = "logout";
inline constexpr std::string_view kGetPrinters = "get_printers";
inline constexpr std::string_view kPrintJob = "print_job";
inline constexpr std::string_view kCancelJob = "cancel_job";
inline constexpr std::string_view kGetJobStatus = "get_job_status";

// Sent by the agent.
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kAuthOk = "auth_ok";
inline constexpr std::string_view kAuthError = "auth_error";
inline constexpr std::string_view kPairingComplete = "pairing_complete";
inline constexpr std::string_view kTokenRefreshed = "token_refreshed";
inline constexpr std::string_view kLoggedOut = "logged_out";
inline constexpr std::string_view kPrintersList = "printers_list";
// A job_queued reply carries the same job payload as job_status, built by make_job_message.
inline constexpr std::string_view kJobQueued = "job_queued";
inline constexpr std::string_view kJobCancelled = "job_cancelled";
// The status broadcaster sends this type for every job outcome, with a fresh random id each time.
inline constexpr std::string_view kJobStatus = "job_status";
inline constexpr std::string_view kPrinterStatusChanged = "printer_status_changed";
// Every error envelope carries this type, with the {code, message} payload from error_payload.
inline constexpr std::string_view kError = "error";

}  // namespace dovrel::protocol::message_type
