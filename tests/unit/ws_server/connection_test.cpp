/*
 * Runs a real server through the ServerTest fixture and drives it over sockets with WsTestClient.
 * The tests cover handshake header order and origin checks, the auth deadline, the heartbeat,
 * control frames, how many non-text frames get logged each second, and the message size limit.
 * Each test calls start, sometimes with changed settings, before it connects. Most assertions read
 * the captured log lines. They wait for those lines with wait_for or wait_for_count, because the
 * server can log after the client has already seen the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/pipeline_harness.hpp"

namespace dovrel::ws_server {
namespace {

using dovrel::test::WsTestClient;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ws_test::frame;
using ws_test::kTestOrigin;
using Connection = ws_test::ServerTest;

// Skips the status line by starting after the first CRLF, then keeps the text before the first
// colon of each following line; "HTTP/1.1 101 X\r\nUpgrade: websocket\r\n\r\n" gives {"Upgrade"}.
std::vector<std::string> header_names(const std::string& head) {
  std::vector<std::string> names;
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    // The blank line that ends the head stops the scan, so nothing after it is taken for a header.
    if (end == at)
      break;
    const std::string line = head.substr(at, end - at);
    names.push_back(line.substr(0, line.find(':')));
    at = end + 2;
  }
  return names;
}

TEST_F(Connection, AnAllowedOriginGetsTheAccessControlHeadersAfterTheUpgradeHeaders) {
  start();
  WsTestClient client(port);
  const std::string head = client.handshake(kTestOrigin);
  ASSERT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  const std::vector<std::string> names = header_names(head);
  ASSERT_GE(names.size(), 6u) << head;
  // Only the first six names are compared, which fixes the access-control headers right after the
  // three upgrade headers while leaving any later headers free.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{
                "Upgrade", "Connection", "Sec-WebSocket-Accept", "access-control-allow-origin",
                "access-control-allow-private-network", "access-control-allow-credentials"}))
      << head;
  EXPECT_THAT(head, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
  EXPECT_THAT(head, HasSubstr(fmt::format("access-control-allow-origin: {}\r\n", kTestOrigin)));
  EXPECT_THAT(head, HasSubstr("access-control-allow-private-network: true\r\n"
                              "access-control-allow-credentials: true\r\n"));
  ASSERT_TRUE(wait_for("WebSocket connection established"));
  EXPECT_EQ(logs.count("handshake accepted: origin allowed"), 1u);
}

TEST_F(Connection, ARefusedOriginGetsExactlyTheForbiddenAnswerAndNoConnection) {
  start();
  // The trailing slash makes the origin differ by one byte and still gets refused, and nullopt
  // sends no Origin header at all.
  const std::string with_slash = fmt::format("{}/", kTestOrigin);
  for (const std::optional<std::string_view> origin : std::vector<std::optional<std::string_view>>{
           "https://evil.example", with_slash, std::nullopt}) {
    WsTestClient client(port);
    // The placeholder holds either one Origin line or nothing, and the CRLF after it ends the
    // head.
    client.send_raw(fmt::format(
        "GET /socket?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
        "13\r\n{}\r\n",
        origin ? fmt::format("Origin: {}\r\n", *origin) : std::string()));
    std::string answer;
    EXPECT_TRUE(client.read_until_closed(&answer));
    EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed");
  }
  // The page sees the end of the 403 before the server logs it: wait for all three lines.
  ASSERT_TRUE(wait_for_count("WebSocket handshake failed or was rejected", 3));
  // The request without an Origin header is logged with an empty quoted origin.
  EXPECT_TRUE(logs.wait_for("origin=\"\"", dovrel::test::kTestDeadline));
  EXPECT_EQ(logs.count("handshake rejected: origin not allowed"), 3u);
  EXPECT_EQ(logs.count("WebSocket connection established"), 0u);
  // No "connection ended" line shows that none of the three refused handshakes became a
  // connection.
  EXPECT_EQ(logs.count("connection ended"), 0u);
  // The regex fixes the level, the target and the error text, and accepts any client port in
  // peer_addr.
  EXPECT_THAT(logs.lines().back(),
              ::testing::MatchesRegex(".* WARN dovrel_print_agent_lib::ws_server: WebSocket "
                                      "handshake failed or was rejected peer_addr=127\\.0\\.0\\.1:"
                                      "[0-9]+ error=origin not allowed"));
}

// The second argument to handshake adds a later Origin header; swapping the two values flips 101
// to 403, so only the first header is looked at.
TEST_F(Connection, OnlyTheFirstOriginHeaderCounts) {
  start();
  WsTestClient allowed(port);
  EXPECT_THAT(allowed.handshake(kTestOrigin, "Origin: https://evil.example\r\n"),
              StartsWith("HTTP/1.1 101"));
  WsTestClient refused(port);
  EXPECT_THAT(refused.handshake("https://evil.example", fmt::format("Origin: {}\r\n", kTestOrigin)),
              StartsWith("HTTP/1.1 403"));
}

// A plain GET gets a 400, and neither the accepted nor the rejected origin line is logged, so the
// origin check never runs for a request that is not an upgrade.
TEST_F(Connection, ARequestThatIsNoUpgradeFailsWithoutTheOriginCheck) {
  start();
  WsTestClient client(port);
  client.send_raw(
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {}\r\n\r\n", kTestOrigin));
  std::string answer;
  EXPECT_TRUE(client.read_until_closed(&answer));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request"));
  ASSERT_TRUE(wait_for("WebSocket handshake failed or was rejected"));
  EXPECT_EQ(logs.count("handshake accepted"), 0u);
  EXPECT_EQ(logs.count("handshake rejected"), 0u);
}

TEST_F(Connection, AHandshakeNotDoneByTheAuthDeadlineIsClosedWithoutAnAnswer) {
  auto settings = ws_test::quiet_settings();
  // The 300 ms auth_timeout also bounds the handshake: one client sends nothing, and the other
  // sends a valid request too slowly to finish in time.
  settings.auth_timeout = std::chrono::milliseconds(300);
  start(settings);
  WsTestClient silent(port);
  // A whole upgrade request that would be accepted, sent a byte at a time.
  WsTestClient trickling(port);
  const std::string request = fmt::format(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: {}\r\n\r\n",
      kTestOrigin);
  bool closed = false;
  std::string answer;
  // Each byte is followed by a short read, and the loop stops at the first read that sees the
  // close, so no further bytes go to a closed socket.
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    trickling.send_raw(request.substr(i, 1));
    std::string more;
    closed = trickling.read_until_closed(&more, std::chrono::milliseconds(50));
    answer += more;
  }
  EXPECT_TRUE(closed);
  // An empty answer means the server closed without sending any HTTP status.
  EXPECT_EQ(answer, "");
  std::string to_silent;
  EXPECT_TRUE(silent.read_until_closed(&to_silent));
  EXPECT_EQ(to_silent, "");

  // Two failures are expected, one for the silent client and one for the trickling client, each
  // with the same timeout error.
  ASSERT_TRUE(wait_for_count("WebSocket handshake failed or was rejected", 2));
  EXPECT_THAT(dovrel::test::lines_with(logs, "handshake failed"),
              ::testing::Each(::testing::MatchesRegex(
                  " WARN dovrel_print_agent_lib::ws_server: WebSocket handshake failed or was "
                  "rejected peer_addr=127\\.0\\.0\\.1:[0-9]+ error=handshake not completed in "
                  "time")));
  EXPECT_EQ(logs.count("WebSocket connection established"), 0u);
}

TEST_F(Connection, AnExceptionInAConnectionIsLoggedWithItsIdAndEndsIt) {
  start();
  auto client = open();
  const auto code = agent.pairing->generate_pairing_code();
  // throw_on_save makes saving the credentials throw during complete_pairing, so the exception
  // escapes the handler instead of becoming an error reply.
  agent.secrets->throw_on_save("the credential layer broke");
  client->send_text(
      frame("complete_pairing", "c", fmt::format(R"({{"code":"{}"}})", code.pairing_code)));
  // No reply comes back, because the connection ends instead of being answered.
  EXPECT_FALSE(client->read_text());
  ASSERT_TRUE(wait_for("connection ended"));
  // Exactly one ERROR line is expected, and it carries the connection id and the exception's
  // message.
  EXPECT_THAT(dovrel::test::lines_with(logs, "connection task failed"),
              ::testing::ElementsAre(
                  "ERROR dovrel_print_agent_lib::ws_server: connection task failed connection_id=" +
                  connection_id() + " error=the credential layer broke"));
}

TEST_F(Connection, APageThatNeverAuthenticatesIsClosedAtTheDeadline) {
  auto settings = ws_test::quiet_settings();
  // With a 2 s deadline and no auth message, the server sends a Close frame with an empty payload
  // and then drops the socket.
  settings.auth_timeout = std::chrono::seconds(2);
  start(settings);
  auto client = open();
  const auto frame = client->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, WsTestClient::kClose);
  EXPECT_EQ(frame->payload, "");  // no status code
  EXPECT_TRUE(client->read_until_closed());

  ASSERT_TRUE(wait_for("connection ended"));
  const std::string id = connection_id();
  const auto lines = dovrel::test::untimed_lines(logs);
  ASSERT_GE(lines.size(), 2u);
  // The timeout warning has to be the second-last line and "connection ended" the last; a
  // duration_secs from 2 to 9 fits the 2 s deadline.
  EXPECT_EQ(lines[lines.size() - 2],
            " WARN dovrel_print_agent_lib::ws_server: auth timeout \u2014 closing connection "
            "connection_id=" +
                id);
  EXPECT_THAT(lines.back(),
              ::testing::MatchesRegex(" INFO dovrel_print_agent_lib::ws_server: connection ended "
                                      "connection_id=" +
                                      id + " duration_secs=[2-9]"));
}

// Once the page authenticates in time the deadline is gone for good; a later revocation does not
// bring it back, so the socket stays quiet past 1500 ms and still answers a ping.
TEST_F(Connection, AuthenticatingInTimeDisarmsTheDeadlineForGoodEvenAfterARevocation) {
  auto settings = ws_test::quiet_settings();
  settings.auth_timeout = std::chrono::milliseconds(1500);
  start(settings);
  const auto began = std::chrono::steady_clock::now();
  auto client = open();
  const auto device = authenticate(*client);
  // Half of 1500 ms is 750 ms; if authenticating took longer, the timing is too tight to judge, so
  // the test is skipped instead of failed.
  if (std::chrono::steady_clock::now() - began > settings.auth_timeout / 2)
    GTEST_SKIP() << "the machine is too slow to authenticate well inside the deadline";
  ASSERT_TRUE(agent.pairing->revoke_paired_device(device.device_id));
  // 2000 ms of silence outlasts the 1500 ms deadline counted from the connect.
  EXPECT_TRUE(client->silent_for(std::chrono::milliseconds(2000)));
  EXPECT_EQ(request(*client, frame("ping", "p")).value("type", ""), "pong");
  EXPECT_EQ(logs.count("auth timeout"), 0u);
}

TEST_F(Connection, TheHeartbeatPingsEveryIntervalWhetherOrNotThePageAnswers) {
  auto settings = ws_test::quiet_settings();
  // At a 200 ms interval three empty Pings arrive although the client never sends a Pong, so the
  // heartbeat does not wait for answers; it also logs nothing.
  settings.heartbeat_interval = std::chrono::milliseconds(200);
  start(settings);
  auto client = open();
  for (int i = 0; i < 3; ++i) {
    const auto ping = client->read_frame();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, WsTestClient::kPing);
    EXPECT_EQ(ping->payload, "");
  }
  EXPECT_EQ(logs.count("heartbeat"), 0u);
}

TEST_F(Connection, PingsArePongedPongsIgnoredAndBinaryFramesSkipped) {
  start();
  auto client = open();
  // The Pong echoes the Ping's payload.
  client->send_frame(WsTestClient::kPing, "are you there");
  auto pong = client->read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, WsTestClient::kPong);
  EXPECT_EQ(pong->payload, "are you there");

  // An unasked-for Pong is dropped without a log line, and a binary frame gets one log line; the
  // ping envelope answered afterwards shows the connection still works.
  client->send_frame(WsTestClient::kPong, "unasked");
  client->send_frame(WsTestClient::kBinary, "\x01\x02");
  EXPECT_EQ(request(*client, frame("ping", "after")).value("id", ""), "after");
  EXPECT_EQ(logs.count("ignoring non-text frame"), 1u);
  EXPECT_EQ(logs.count(fmt::format("ignoring non-text frame connection_id={}", connection_id())),
            1u);
}

// Within a one-second window only the first three non-text frames are logged and the rest are
// counted; the count is logged by the first such frame of a later window, or when the connection
// ends.
TEST_F(Connection, OfTheNonTextFramesOfAnAuthenticatedPageInASecondTheFirstThreeAreLogged) {
  start();
  auto client = open();
  authenticate(*client);
  const auto binary_frames = [&](int count) {
    for (int i = 0; i < count; ++i)
      client->send_frame(WsTestClient::kBinary, "\x01\x02");
    // Answered once every frame before it has been dealt with.
    EXPECT_EQ(request(*client, frame("ping", "after")).value("id", ""), "after");
  };
  // Ten frames: three are logged and seven are suppressed.
  binary_frames(10);
  // The next frame after the second tells the count first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'100));
  // Four frames in the new window: three are logged and one is suppressed, which shows up as
  // suppressed=1 at the end of the connection.
  binary_frames(4);
  // The end of the connection tells what is left.
  client.reset();
  const std::string connection = "connection_id=" + connection_id();
  ASSERT_TRUE(wait_for("connection ended " + connection));

  std::vector<std::string> lines;
  for (const std::string& line : dovrel::test::untimed_lines(logs)) {
    if (line.find("non-text frame") != std::string::npos)
      lines.push_back(line);
  }
  const std::string ignoring =
      " WARN dovrel_print_agent_lib::ws_server: ignoring non-text frame " + connection;
  const std::string counted =
      " WARN dovrel_print_agent_lib::ws_server: non-text frames not logged " + connection;
  EXPECT_THAT(lines,
              ::testing::ElementsAre(ignoring, ignoring, ignoring, counted + " suppressed=7",
                                     ignoring, ignoring, ignoring, counted + " suppressed=1"));
}

// A ping envelope whose text is exactly `size` bytes long.
std::string ping_of_size(std::size_t size) {
  // Builds an envelope with an empty id to measure the fixed part, then pads the id with 'x' to
  // reach size bytes; with a 40-byte shell, size 65536 gives an id of 65496 bytes. size must not
  // be smaller than the shell, or the unsigned subtraction wraps around.
  const std::string shell = frame("ping", "");
  return frame("ping", std::string(size - shell.size(), 'x'));
}

TEST_F(Connection, AMessageOfExactly65536BytesIsHandled) {
  start();
  auto client = open();
  // 65536 bytes is accepted, whole or split into fragments.
  const std::string text = ping_of_size(65'536);
  ASSERT_EQ(text.size(), 65'536u);
  EXPECT_EQ(request(*client, text).value("type", ""), "pong");

  // The same size in fragments is one message too.
  client->send_frame(WsTestClient::kText, std::string_view(text).substr(0, 30'000), false);
  client->send_frame(WsTestClient::kContinuation, std::string_view(text).substr(30'000));
  EXPECT_EQ(client->read_text().value_or("").substr(0, 15), R"({"type":"pong",)");
}

TEST_F(Connection, AMessageOfOneByteMoreEndsTheConnectionWithoutReply) {
  start();
  // One byte over the limit ends the connection both ways; the 40000-byte split keeps each
  // fragment under the limit, so the limit applies to the joined message.
  const std::string text = ping_of_size(65'537);
  for (const bool fragmented : {false, true}) {
    auto client = open();
    if (fragmented) {
      client->send_frame(WsTestClient::kText, std::string_view(text).substr(0, 40'000), false);
      client->send_frame(WsTestClient::kContinuation, std::string_view(text).substr(40'000));
    } else {
      client->send_text(text);
    }
    // Whatever the WebSocket layer says on its way out, no envelope comes back.
    std::optional<WsTestClient::Frame> got;
    // Reads until the stream ends; a Close frame is allowed, but a text frame would be a reply.
    while ((got = client->read_frame()))
      EXPECT_NE(got->opcode, WsTestClient::kText);
  }
  // Two read errors and two endings, one for each case; no "message received" line shows the
  // oversized text never reached dispatch.
  EXPECT_TRUE(wait_for_count("WebSocket read error \u2014 closing", 2));
  EXPECT_TRUE(wait_for_count("connection ended", 2));
  EXPECT_EQ(logs.count("message received"), 0u);
}

}  // namespace
}  // namespace dovrel::ws_server
