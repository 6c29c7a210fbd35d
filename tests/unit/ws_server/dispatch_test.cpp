/*
 * Tests message dispatch without sockets: HandlerTest's send passes one frame's text on for the
 * fixture's ConnectionState, named state, and returns the HandlerOutcome. The tests cover the
 * limit of 20 messages per window, unreadable envelopes, shortening of page values in the log,
 * which types pass before authentication, the cap on logged refusals, and which handler each type
 * reaches. end_rate_window and state.refusal_lines.end_window move past a window without sleeping.
 * CapturedLogs collects the log lines that each test then checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_test_support.hpp"
#include "logging/capture.hpp"
#include "support/log_lines.hpp"

namespace dovrel::ws_server {
namespace {

using logging::testing::CapturedLogs;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ws_test::frame;
using ws_test::is_uuid_v4;
using Dispatch = ws_test::HandlerTest;

// value(key, "") gives an empty string when the key is missing, so a reply of the wrong kind fails
// the comparison instead of throwing.
std::string code_of(const HandlerOutcome& outcome) {
  return outcome.envelope.payload.value("code", "");
}
std::string message_of(const HandlerOutcome& outcome) {
  return outcome.envelope.payload.value("message", "");
}

TEST_F(Dispatch, TwentyMessagesPassInAWindowAndTheRestAreRefusedUntilItEnds) {
  // Starting the window now puts all 23 frames in the same window, whenever the fixture was built.
  state.rate_window_start = MonotonicClock::now();
  CapturedLogs logs;
  for (int i = 1; i <= 20; ++i) {
    const HandlerOutcome outcome = send(frame("ping", fmt::format("p{}", i)));
    ASSERT_EQ(outcome.envelope.type, "pong") << i;
  }
  // Refused frames are neither read nor logged as received, even an auth.
  for (const std::string& text :
       {frame("ping", "p21"), frame("auth", "a", R"({"token":"x"})"), std::string("not json")}) {
    // The limit is checked before parsing, so even the non-JSON text gets rate_limited instead of
    // bad_request.
    const HandlerOutcome refused = send(text);
    EXPECT_EQ(refused.envelope.type, "error");
    EXPECT_EQ(code_of(refused), "rate_limited");
    EXPECT_EQ(message_of(refused), "Too many messages \u2014 slow down");
    // The refused frame's id is never read, so the reply carries a fresh UUID.
    EXPECT_TRUE(is_uuid_v4(refused.envelope.id)) << refused.envelope.id;
    EXPECT_FALSE(refused.closes());
  }
  // Refused frames still count: 20 passed plus 3 refused gives 23.
  EXPECT_EQ(state.rate_count, 23u);
  EXPECT_EQ(logs.count("message received"), 20u);
  EXPECT_EQ(logs.count("rate limit exceeded, rejecting message"), 3u);
  EXPECT_EQ(logs.count("authentication failed"), 0u);
  EXPECT_THAT(test::untimed_lines(logs).back(),
              " WARN dovrel_print_agent_lib::ws_server::handlers: rate limit exceeded, rejecting "
              "message connection_id=" +
                  state.connection_id);

  // Once the window ends the count starts again, reaching 1 with the next frame.
  end_rate_window();
  EXPECT_EQ(send(frame("ping", "p24")).envelope.type, "pong");
  EXPECT_EQ(state.rate_count, 1u);
}

TEST_F(Dispatch, AnUnreadableFrameIsAnsweredWithAFreshIdAndCountsAgainstTheLimit) {
  // Authenticated, so that each one is logged (see the bound on refusals below).
  authenticate();
  CapturedLogs logs;
  // The cases are empty text, non-JSON, an object without ts, a fractional ts, an array, and
  // trailing bytes after an object; all six get the same fixed reply.
  for (const std::string_view text :
       {"", "not json", R"({"type":"ping","id":"a"})", R"({"type":"ping","id":"a","ts":1.0})",
        R"(["ping","a"])", R"({"type":"ping","id":"a","ts":1} x)"}) {
    const HandlerOutcome outcome = send(text);
    EXPECT_EQ(outcome.envelope.type, "error") << text;
    EXPECT_EQ(code_of(outcome), "bad_request") << text;
    EXPECT_EQ(message_of(outcome), "Malformed message envelope") << text;
    EXPECT_TRUE(is_uuid_v4(outcome.envelope.id));
  }
  // Seven counted frames means the six here plus one earlier frame from authenticate.
  EXPECT_EQ(state.rate_count, 7u);
  EXPECT_EQ(logs.count("could not parse message envelope"), 6u);
  EXPECT_EQ(logs.count("message received"), 0u);
  // The reader's description, with its place, goes to the log only.
  EXPECT_THAT(test::untimed_lines(logs)[2],
              HasSubstr(fmt::format("could not parse message envelope connection_id={} error=",
                                    state.connection_id)));
  // The third line, for the fractional ts, names the field, so the parser's own description
  // reaches the log while the reply keeps the fixed wording.
  EXPECT_THAT(test::untimed_lines(logs)[2], HasSubstr("ts"));
}

// Page values longer than 256 bytes are logged as their first 256 bytes plus a mark giving how
// many bytes were cut: 60000 - 256 = 59744.
TEST_F(Dispatch, ValuesFromThePageAreCutShortInTheLogWithTheCutMarked) {
  const std::string id(60'000, 'i');
  const std::string type(60'000, 't');
  const std::string mark = "\u2026(+59744 bytes)";
  const std::string id_shown = std::string(256, 'i') + mark;
  const std::string type_shown = std::string(256, 't') + mark;
  CapturedLogs logs;
  // The replies keep what the page sent whole; only the log lines are cut.
  EXPECT_EQ(send(frame("ping", id)).envelope.id, id);
  // Before authentication an unknown type gets "unauthenticated", and its long type is still
  // shortened in both the received and the rejected lines.
  EXPECT_EQ(code_of(send(frame(type, "u"))), "unauthenticated");
  // A ts sent as a string fails to parse as "invalid type: string".
  EXPECT_EQ(code_of(send(fmt::format(R"({{"type":"ping","id":"a","ts":"{}"}})", id))),
            "bad_request");
  authenticate();
  // After authentication, the unknown-type reply quotes the full 60000-byte type.
  EXPECT_EQ(message_of(send(frame(type, "k"))), fmt::format("Unknown message type '{}'", type));
  EXPECT_EQ(
      code_of(send(frame("print_job", "j",
                         fmt::format(R"({{"printerRole":"{}","bytesBase64":"QQ=="}})", type)))),
      "print_job_failed");

  const std::vector<std::string> lines = test::untimed_lines(logs);
  for (const std::string& line : lines)
    EXPECT_LT(line.size(), 1'000u) << line.substr(0, 200);
  const std::string connection = "connection_id=" + state.connection_id;
  for (const std::string& expected : {
           fmt::format("message received {} msg_type=ping msg_id={}", connection, id_shown),
           fmt::format("message received {} msg_type={} msg_id=u", connection, type_shown),
           fmt::format("rejected: not authenticated yet {} msg_type={}", connection, type_shown),
           fmt::format("unknown message type {} msg_type=\"{}\"{}", connection,
                       std::string(256, 't'), mark),
           fmt::format("print job submission rejected {} reason=no printer is registered for "
                       "role '{}\u2026(+59780 bytes)",
                       connection, std::string(221, 't')),
           fmt::format("could not parse message envelope {} error=invalid type: string",
                       connection),
       }) {
    EXPECT_THAT(lines, Contains(HasSubstr(expected))) << expected.substr(0, 120);
  }
  EXPECT_THAT(
      lines, Contains(AllOf(HasSubstr("could not parse message envelope"), HasSubstr("\u2026(+"))));
}

TEST_F(Dispatch, BeforeAuthenticationOnlyAuthPingAndCompletePairingPass) {
  CapturedLogs logs;
  // "PING" and unknown types get the same refusal as real types, so the type match is
  // case-sensitive and runs after the check for authentication.
  for (const std::string_view type : {"get_printers", "print_job", "cancel_job", "get_job_status",
                                      "refresh_token", "logout", "PING", "no_such_type"}) {
    const HandlerOutcome outcome = send(frame(type, "r1", R"({"jobId":"j"})"));
    EXPECT_EQ(code_of(outcome), "unauthenticated") << type;
    EXPECT_EQ(message_of(outcome), "Send a valid auth message first") << type;
    EXPECT_TRUE(is_uuid_v4(outcome.envelope.id)) << type;
    EXPECT_FALSE(outcome.closes()) << type;
  }
  // A ping whose payload is an array still gets a pong.
  EXPECT_EQ(send(frame("ping", "r2", "[1,2]")).envelope.type, "pong");
  EXPECT_EQ(code_of(send(frame("complete_pairing", "r3", R"({"code":"AAAA-AAAA"})"))),
            "pairing_failed");
  EXPECT_EQ(send(frame("auth", "r4", R"({"token":"nope"})")).envelope.type, "auth_error");

  const std::vector<std::string> lines = test::untimed_lines(logs);
  ASSERT_GE(lines.size(), 2u);
  // A refused frame is first logged as received and then as rejected.
  EXPECT_EQ(lines[0], fmt::format(" INFO dovrel_print_agent_lib::ws_server::handlers: message "
                                  "received connection_id={} msg_type=get_printers msg_id=r1",
                                  state.connection_id));
  EXPECT_EQ(lines[1], fmt::format(" WARN dovrel_print_agent_lib::ws_server::handlers: rejected: "
                                  "not authenticated yet connection_id={} msg_type=get_printers",
                                  state.connection_id));
}

TEST_F(Dispatch, OfTheMessagesRefusedInASecondTheFirstThreeAreLoggedAndTheRestCounted) {
  state.rate_window_start = MonotonicClock::now();
  CapturedLogs logs;
  // Refused for want of authentication (an unreadable frame too, before authentication),
  // then for the rate limit; the ping passes and is logged whatever the refusals did.
  std::vector<std::string> frames;
  // Twenty frames pass the rate limit (8 get_printers, 1 ping, 11 "{") and the 5 print_job frames
  // go over it; 8 + 11 + 5 = 24 refusals, of which 3 are logged and 21 are suppressed.
  for (int i = 0; i < 8; ++i)
    frames.push_back(frame("get_printers", fmt::format("g{}", i)));
  frames.push_back(frame("ping", "p"));
  for (int i = 0; i < 11; ++i)
    frames.push_back("{");
  for (int i = 0; i < 5; ++i)
    frames.push_back(frame("print_job", "r"));
  for (const std::string& text : frames)
    send(text);
  EXPECT_EQ(state.rate_count, 25u);

  const std::string connection = "connection_id=" + state.connection_id;
  const std::vector<std::string> lines = test::untimed_lines(logs);
  // Refused frames after the third lose their "message received" line too, which is why only g0 to
  // g2 and the ping appear.
  EXPECT_THAT(
      lines,
      ElementsAre(
          HasSubstr("message received " + connection + " msg_type=get_printers msg_id=g0"),
          HasSubstr("rejected: not authenticated yet " + connection + " msg_type=get_printers"),
          HasSubstr("msg_id=g1"), HasSubstr("rejected: not authenticated yet"),
          HasSubstr("msg_id=g2"), HasSubstr("rejected: not authenticated yet"),
          HasSubstr("message received " + connection + " msg_type=ping msg_id=p")));

  // The next frame after the second tells the count first.
  state.refusal_lines.end_window();
  end_rate_window();
  EXPECT_EQ(code_of(send("{")), "bad_request");
  const std::vector<std::string> later = test::untimed_lines(logs);
  ASSERT_EQ(later.size(), 9u);
  EXPECT_EQ(later[7],
            " WARN dovrel_print_agent_lib::ws_server::handlers: refused messages not logged " +
                connection + " suppressed=21");
  EXPECT_THAT(later[8], HasSubstr("could not parse message envelope " + connection + " error="));

  // The end of the connection tells what is left, once.
  for (int i = 0; i < 4; ++i)
    send(frame("logout", "l"));
  log_unlogged_refusals(state, *agent.pairing);
  // The second call logs nothing because the first call cleared the count, so only the lines for
  // 21 and for 2 appear.
  log_unlogged_refusals(state, *agent.pairing);
  EXPECT_EQ(logs.count("refused messages not logged"), 2u);
  EXPECT_THAT(test::untimed_lines(logs).back(),
              HasSubstr("refused messages not logged " + connection + " suppressed=2"));
  EXPECT_EQ(logs.count("rejected: not authenticated yet"), 5u);
}

TEST_F(Dispatch, AnAuthenticatedConnectionHasEachMessageLoggedAndOnlyItsRateLimitBounded) {
  authenticate();
  state.rate_window_start = MonotonicClock::now();
  // authenticate used up part of the window, so the count is reset to give the 26 frames a clean
  // 20.
  state.rate_count = 0;
  CapturedLogs logs;
  // On an authenticated connection all 20 parse errors are logged, while the 6 rate-limited
  // refusals are still capped at 3 lines, with 3 left for the closing count.
  for (int i = 0; i < 26; ++i)
    send("{");
  EXPECT_EQ(logs.count("could not parse message envelope"), 20u);
  EXPECT_EQ(logs.count("rate limit exceeded, rejecting message"), 3u);
  log_unlogged_refusals(state, *agent.pairing);
  EXPECT_THAT(test::untimed_lines(logs).back(), HasSubstr("refused messages not logged"));
  EXPECT_THAT(test::untimed_lines(logs).back(), HasSubstr(" suppressed=3"));
}

// After revocation only auth, ping and pairing still work, and a valid token from another device
// makes the connection fully usable again.
TEST_F(Dispatch, ARevokedDeviceLosesEverythingButAuthPingAndPairing) {
  const auto device = authenticate();
  EXPECT_EQ(send(frame("get_printers", "g1")).envelope.type, "printers_list");
  ASSERT_TRUE(agent.pairing->revoke_paired_device(device.device_id));

  for (const std::string_view type : {"get_printers", "print_job", "refresh_token", "logout"})
    EXPECT_EQ(code_of(send(frame(type, "r"))), "unauthenticated") << type;
  EXPECT_EQ(send(frame("ping", "p")).envelope.type, "pong");

  // A valid token of another device makes the connection usable again.
  const auto other = agent.pair_device();
  const HandlerOutcome auth =
      send(frame("auth", "a2", fmt::format(R"({{"token":"{}"}})", other.token)));
  EXPECT_EQ(auth.envelope.type, "auth_ok");
  EXPECT_EQ(send(frame("get_printers", "g2")).envelope.type, "printers_list");
}

TEST_F(Dispatch, AnUnknownTypeOnAnAuthenticatedConnectionIsNamedInTheReply) {
  authenticate();
  CapturedLogs logs;
  // On an authenticated connection an unknown type keeps the page's id, unlike the fresh ids of
  // refusals, and the log quotes the type.
  const HandlerOutcome outcome = send(frame("PING", "u-1", "null"));
  EXPECT_EQ(outcome.envelope.type, "error");
  EXPECT_EQ(outcome.envelope.id, "u-1");
  EXPECT_EQ(code_of(outcome), "unknown_message_type");
  EXPECT_EQ(message_of(outcome), "Unknown message type 'PING'");
  EXPECT_FALSE(outcome.closes());
  EXPECT_THAT(test::untimed_lines(logs),
              ElementsAre(HasSubstr("message received"),
                          fmt::format(" WARN dovrel_print_agent_lib::ws_server::handlers: unknown "
                                      "message type connection_id={} msg_type=\"PING\"",
                                      state.connection_id)));
}

// The reply type shows which handler each frame reached, and every reply echoes id-x; an
// authenticated "auth" with "{}" still gets auth_error.
TEST_F(Dispatch, EachTypeReachesItsHandler) {
  authenticate();
  struct Case {
    std::string_view type;
    std::string_view payload;
    std::string_view reply_type;
    std::string_view code;
  };
  for (const Case& c : {
           Case{"ping", "", "pong", ""},
           Case{"get_printers", "", "printers_list", ""},
           Case{"print_job", "{}", "error", "bad_request"},
           Case{"cancel_job", R"({"jobId":"none"})", "error", "cannot_cancel"},
           Case{"get_job_status", R"({"jobId":"none"})", "error", "job_not_found"},
           Case{"complete_pairing", "{}", "error", "bad_request"},
           Case{"refresh_token", "", "token_refreshed", ""},
           Case{"auth", "{}", "auth_error", ""},
       }) {
    const HandlerOutcome outcome = send(frame(c.type, "id-x", c.payload));
    EXPECT_EQ(outcome.envelope.type, c.reply_type) << c.type;
    EXPECT_EQ(outcome.envelope.id, "id-x") << c.type;
    if (!c.code.empty()) {
      EXPECT_EQ(code_of(outcome), c.code) << c.type;
    }
    // Ending the window each round keeps the rate limit out of the results.
    end_rate_window();
  }
}

}  // namespace
}  // namespace dovrel::ws_server
