/*
 * Tests the auth, pairing, token refresh and logout handlers by passing framed messages to the
 * handler for one connection state and checking the reply envelope, whether it closes the
 * connection, the state left behind, the log lines and what the secret store holds. Most tests go
 * through the fixture's `send` and `state`. Some build their own `ConnectionState`, and one calls
 * the refresh and logout handlers directly. The `agent` supplies pairing codes and devices. Its
 * secret store can be made to fail saves, so the error paths can be reached.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "handler_test_support.hpp"
#include "logging/capture.hpp"
#include "pairing/paired_devices.hpp"
#include "pairing/tokens.hpp"
#include "support/log_lines.hpp"

namespace dovrel::ws_server {
namespace {

using logging::testing::CapturedLogs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ws_test::frame;
using AuthHandlers = ws_test::HandlerTest;

constexpr std::string_view kNotRecognized =
    "Token not recognized \u2014 pairing may have been revoked or expired. Please re-pair.";
constexpr std::string_view kNoPairing =
    "No pairing is currently in progress \u2014 start pairing from the agent first";

// The three payloads wrap the token in JSON-escaped spaces, tab, newline and a no-break space, put
// it alone in an array, and add an unknown field. Each must still give auth_ok.
TEST_F(AuthHandlers, AValidTokenAuthenticatesWhateverWhiteSpaceSurroundsIt) {
  const auto device = agent.pair_device();
  for (const std::string& payload :
       {fmt::format(R"({{"token":" \n{}\t\u00a0"}})", device.token),
        fmt::format(R"(["{}"])", device.token),
        fmt::format(R"({{"token":"{}","extra":[1]}})", device.token)}) {
    // A new state for each payload, so an earlier success cannot make a later payload pass.
    ConnectionState fresh;
    CapturedLogs logs;
    const std::string text = frame("auth", "a1", payload);
    const HandlerOutcome outcome =
        ws_test::run_sync(agent.runtime, handle_message(text, fresh, *agent.context));
    EXPECT_EQ(outcome.envelope.type, "auth_ok") << payload;
    EXPECT_EQ(outcome.envelope.id, "a1");
    EXPECT_EQ(outcome.envelope.payload, nlohmann::json({{"deviceId", device.device_id}}));
    EXPECT_FALSE(outcome.closes());
    EXPECT_EQ(fresh.authenticated_device_id, device.device_id);
    // The whole last log line is compared, so both the wording and the two ids are fixed.
    EXPECT_EQ(test::untimed_lines(logs).back(),
              fmt::format(" INFO dovrel_print_agent_lib::ws_server::handlers: authentication "
                          "succeeded connection_id={} device_id={}",
                          fresh.connection_id, device.device_id));
  }
}

// The connection is already authenticated. A failed auth must close the connection but keep that
// earlier device, which is checked on every case.
TEST_F(AuthHandlers, AFailedAuthClosesTheConnectionAndLeavesTheStateAlone) {
  const auto device = authenticate();
  struct Case {
    std::string_view payload;
    std::string_view reason;
    bool logged;
  };
  for (const Case& c : {
           // Malformed payloads fail without a warning: no object, a number token, an empty
           // payload, and a duplicated key even when both values agree. An all-whitespace token
           // and an unknown token are the two cases that are logged.
           Case{"{}", "missing or invalid token field", false},
           Case{R"({"token":42})", "missing or invalid token field", false},
           Case{"", "missing or invalid token field", false},
           Case{R"({"token":"a","token":"a"})", "missing or invalid token field", false},
           Case{R"({"token":"  \n "})", "token is empty", true},
           Case{R"({"token":"0123456789abcdef"})", kNotRecognized, true},
       }) {
    CapturedLogs logs;
    const HandlerOutcome outcome = send(frame("auth", "a9", c.payload));
    EXPECT_EQ(outcome.envelope.type, "auth_error") << c.payload;
    EXPECT_EQ(outcome.envelope.id, "a9");
    EXPECT_EQ(outcome.envelope.payload, nlohmann::json({{"reason", c.reason}})) << c.payload;
    EXPECT_TRUE(outcome.closes()) << c.payload;
    EXPECT_EQ(state.authenticated_device_id, device.device_id);
    if (c.logged) {
      EXPECT_EQ(test::untimed_lines(logs).back(),
                fmt::format(" WARN dovrel_print_agent_lib::ws_server::handlers: authentication "
                            "failed connection_id={} reason={}",
                            state.connection_id, c.reason));
    } else {
      EXPECT_EQ(logs.count("authentication failed"), 0u) << c.payload;
    }
  }
}

// The token is compared case-sensitively: the same token in upper case is refused with the
// not-recognized reason.
TEST_F(AuthHandlers, AnUpperCaseTokenIsNotRecognized) {
  const auto device = agent.pair_device();
  std::string upper = device.token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const HandlerOutcome outcome =
      send(frame("auth", "a", fmt::format(R"({{"token":"{}"}})", upper)));
  EXPECT_EQ(outcome.envelope.payload["reason"], kNotRecognized);
}

// A second auth on an authenticated connection replaces its device rather than being refused.
TEST_F(AuthHandlers, AuthWithAnotherDevicesTokenSwitchesTheConnection) {
  authenticate();
  const auto other = agent.pair_device();
  const HandlerOutcome outcome =
      send(frame("auth", "a2", fmt::format(R"({{"token":"{}"}})", other.token)));
  EXPECT_EQ(outcome.envelope.payload["deviceId"], other.device_id);
  EXPECT_EQ(state.authenticated_device_id, other.device_id);
}

// The code is sent in lower case with a leading space and a trailing newline and is still
// accepted. Matching therefore ignores case and surrounding whitespace.
TEST_F(AuthHandlers, PairingGivesTheDeviceItsTokenAndAuthenticatesTheConnection) {
  const auto code = agent.pairing->generate_pairing_code();
  std::string lower = code.pairing_code;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  CapturedLogs logs;
  const HandlerOutcome outcome = send(
      frame("complete_pairing", "c1",
            fmt::format(R"({{"code":" {}\n","cafeId":"cafe-7","shopId":null,"label":"Till 2"}})",
                        lower)));
  ASSERT_EQ(outcome.envelope.type, "pairing_complete");
  EXPECT_EQ(outcome.envelope.id, "c1");
  EXPECT_FALSE(outcome.closes());
  const std::string device_id = outcome.envelope.payload.at("deviceId");
  const std::string token = outcome.envelope.payload.at("token");
  // The reply holds exactly deviceId and token, and the connection is authenticated as the new
  // device without a separate auth.
  EXPECT_EQ(outcome.envelope.payload.size(), 2u);
  EXPECT_EQ(state.authenticated_device_id, device_id);
  EXPECT_EQ(agent.pairing->authenticate_token(token), device_id);
  EXPECT_EQ(test::untimed_lines(logs).back(),
            fmt::format(" INFO dovrel_print_agent_lib::ws_server::handlers: pairing completed on "
                        "this connection connection_id={} device_id={}",
                        state.connection_id, device_id));
  // The token leaves the agent only in the reply: the store holds its hash, the log neither.
  const std::string stored = agent.secrets->text().value_or("");
  // The stored text must contain `hash_token(token)` and must not contain the raw token.
  EXPECT_THAT(stored, HasSubstr(pairing::hash_token(token)));
  EXPECT_THAT(stored, Not(HasSubstr(token)));
  for (const std::string& line : logs.lines())
    EXPECT_THAT(line, Not(HasSubstr(token)));
  const auto views = agent.pairing->paired_device_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].label, "Till 2");
  EXPECT_EQ(views[0].cafe_id, "cafe-7");
  // A JSON null shopId is stored as no shop.
  EXPECT_EQ(views[0].shop_id, std::nullopt);
}

// A code is pending, yet none of these payloads reaches it: a missing code, a numeric code, a null
// payload, or a non-string label. Each one gets bad_request without closing and without adding to
// the failed-attempt count.
TEST_F(AuthHandlers, AnUnreadablePairingPayloadIsABadRequestThatDoesNotCount) {
  agent.pairing->generate_pairing_code();
  for (const std::string_view payload :
       {"{}", R"({"code":7})", "null", R"({"code":"x","label":1})"}) {
    const HandlerOutcome outcome = send(frame("complete_pairing", "c2", payload));
    EXPECT_EQ(outcome.envelope.type, "error") << payload;
    EXPECT_EQ(outcome.envelope.id, "c2");
    EXPECT_EQ(outcome.envelope.payload,
              nlohmann::json(
                  {{"code", "bad_request"}, {"message", "Missing or invalid pairing code field"}}));
    EXPECT_FALSE(outcome.closes());
  }
  EXPECT_EQ(state.failed_pairing_attempts, 0u);
}

// Trace: no code exists at first, so attempts 1 to 4 fail with kNoPairing. A success then uses a
// fresh code. Attempts 5 to 9 fail against a newly generated code with the wrong digits. Attempt
// 10 closes.
TEST_F(AuthHandlers, TheTenthFailedPairingClosesTheConnectionAndASuccessDoesNotResetTheCount) {
  CapturedLogs logs;
  const auto fail_once = [&](std::string_view expected_message) {
    const HandlerOutcome outcome = send(frame("complete_pairing", "c", R"({"code":"2222-2222"})"));
    EXPECT_EQ(outcome.envelope.payload,
              nlohmann::json({{"code", "pairing_failed"}, {"message", expected_message}}));
    // Called after every attempt, the failing tenth included.
    end_rate_window();
    return outcome;
  };
  for (int i = 1; i <= 4; ++i)
    EXPECT_FALSE(fail_once(kNoPairing).closes());

  // A success in between switches the device but keeps the count.
  const auto code = agent.pairing->generate_pairing_code();
  EXPECT_EQ(
      send(frame("complete_pairing", "ok", fmt::format(R"({{"code":"{}"}})", code.pairing_code)))
          .envelope.type,
      "pairing_complete");
  agent.pairing->generate_pairing_code();
  for (int i = 5; i <= 9; ++i)
    EXPECT_FALSE(fail_once("Incorrect pairing code").closes());
  // The success between the failures left the count at 9, not zero.
  EXPECT_EQ(state.failed_pairing_attempts, 9u);
  EXPECT_EQ(logs.count("too many failed pairing attempts"), 0u);

  EXPECT_TRUE(fail_once("Incorrect pairing code").closes());
  EXPECT_EQ(state.failed_pairing_attempts, 10u);
  const auto lines = test::untimed_lines(logs);
  ASSERT_GE(lines.size(), 2u);
  // The tenth failure is logged with attempts=10 just before the closing line, which must come
  // last.
  EXPECT_EQ(lines[lines.size() - 2],
            fmt::format(" WARN dovrel_print_agent_lib::ws_server::handlers: pairing attempt "
                        "failed connection_id={} reason=Incorrect pairing code attempts=10",
                        state.connection_id));
  EXPECT_EQ(lines.back(),
            fmt::format(" WARN dovrel_print_agent_lib::ws_server::handlers: too many "
                        "failed pairing attempts, closing connection connection_id={}",
                        state.connection_id));
}

// A code that matches but cannot be saved still counts as a failed attempt and leaves the
// connection unauthenticated.
TEST_F(AuthHandlers, AFailedSaveOfAPairingCountsAsAFailedAttempt) {
  const auto code = agent.pairing->generate_pairing_code();
  agent.secrets->fail_save("Platform failure: boom");
  const HandlerOutcome outcome =
      send(frame("complete_pairing", "c", fmt::format(R"({{"code":"{}"}})", code.pairing_code)));
  EXPECT_EQ(outcome.envelope.payload["message"], "Could not save pairing \u2014 please try again");
  EXPECT_EQ(state.failed_pairing_attempts, 1u);
  EXPECT_FALSE(state.authenticated_device_id);
}

TEST_F(AuthHandlers, RefreshIssuesANewTokenForTheSameDevice) {
  const auto device = authenticate();
  CapturedLogs logs;
  // The payload "42" is not an object, and refresh still succeeds, so its payload is not read.
  const HandlerOutcome outcome = send(frame("refresh_token", "t1", "42"));
  ASSERT_EQ(outcome.envelope.type, "token_refreshed");
  EXPECT_EQ(outcome.envelope.id, "t1");
  const std::string token = outcome.envelope.payload.at("token");
  EXPECT_EQ(outcome.envelope.payload.size(), 1u);
  EXPECT_EQ(agent.pairing->authenticate_token(token), device.device_id);
  // The old token stops working as soon as the new one is issued.
  EXPECT_EQ(agent.pairing->authenticate_token(device.token), std::nullopt);
  EXPECT_EQ(state.authenticated_device_id, device.device_id);
  EXPECT_EQ(logs.count(fmt::format("handlers: token refreshed connection_id={} device_id={}",
                                   state.connection_id, device.device_id)),
            1u);
  // No log line may contain the new token.
  for (const std::string& line : logs.lines())
    EXPECT_THAT(line, Not(HasSubstr(token)));
}

// The state claims the device while it is already revoked, so the handlers are called directly
// with a hand-built envelope. That reaches them without going through the dispatcher.
TEST_F(AuthHandlers, RefreshAndLogoutOfADeviceRevokedAfterTheGateReportUnknownDevice) {
  const auto device = agent.pair_device();
  state.authenticated_device_id = device.device_id;
  ASSERT_TRUE(agent.pairing->revoke_paired_device(device.device_id));
  const protocol::IncomingEnvelope request{"refresh_token", "t2", 1, {}};

  const HandlerOutcome refresh = handle_refresh_token(request, state, *agent.pairing);
  EXPECT_EQ(refresh.envelope.id, "t2");
  EXPECT_EQ(refresh.envelope.payload,
            nlohmann::json({{"code", "refresh_failed"}, {"message", "Unknown device"}}));
  // An unknown device makes refresh fail, but the connection is not closed.
  EXPECT_FALSE(refresh.closes());

  CapturedLogs logs;
  // Logout of a device that is already gone still answers logged_out and closes. The revoke error
  // shows up only as the single warning line.
  const HandlerOutcome logout = handle_logout({"logout", "l2", 1, {}}, state, *agent.pairing);
  EXPECT_EQ(logout.envelope.type, "logged_out");
  EXPECT_EQ(logout.envelope.id, "l2");
  EXPECT_EQ(logout.envelope.payload, nlohmann::json::object());
  EXPECT_TRUE(logout.closes());
  EXPECT_THAT(test::untimed_lines(logs),
              ElementsAre(fmt::format(" WARN dovrel_print_agent_lib::ws_server::handlers: logout "
                                      "revoke reported an issue connection_id={} device_id={} "
                                      "reason=Unknown device",
                                      state.connection_id, device.device_id)));
}

TEST_F(AuthHandlers, ARefreshThatCannotBeSavedKeepsTheOldToken) {
  const auto device = authenticate();
  agent.secrets->fail_save("Platform failure: boom");
  const HandlerOutcome outcome = send(frame("refresh_token", "t3"));
  // The save error text is passed through into the reply message after a fixed prefix.
  EXPECT_EQ(
      outcome.envelope.payload,
      nlohmann::json({{"code", "refresh_failed"},
                      {"message", "Could not save refreshed token: Platform failure: boom"}}));
  agent.secrets->fail_save(std::nullopt);
  // The failed save left the old token valid.
  EXPECT_EQ(agent.pairing->authenticate_token(device.token), device.device_id);
}

TEST_F(AuthHandlers, LogoutRevokesTheOwnDeviceAndCloses) {
  const auto device = authenticate();
  CapturedLogs logs;
  const HandlerOutcome outcome = send(frame("logout", "l1"));
  EXPECT_EQ(outcome.envelope.type, "logged_out");
  EXPECT_EQ(outcome.envelope.id, "l1");
  EXPECT_TRUE(outcome.closes());
  // The device is no longer paired, so its token cannot authenticate again.
  EXPECT_FALSE(agent.pairing->is_device_paired(device.device_id));
  EXPECT_EQ(logs.count(fmt::format("device logged out (self-service) connection_id={} device_id={}",
                                   state.connection_id, device.device_id)),
            1u);
}

TEST_F(AuthHandlers, ALogoutWhoseSaveFailsStillClosesAndSaysSo) {
  const auto device = authenticate();
  agent.secrets->fail_save("Platform failure: boom");
  CapturedLogs logs;
  // A failed save does not stop the close. The failure is logged as the reason, and the device
  // stays unpaired in memory.
  EXPECT_TRUE(send(frame("logout", "l3")).closes());
  EXPECT_EQ(logs.count("reason=Could not save after revoke: Platform failure: boom"), 1u);
  EXPECT_FALSE(agent.pairing->is_device_paired(device.device_id));
}

}  // namespace
}  // namespace dovrel::ws_server
