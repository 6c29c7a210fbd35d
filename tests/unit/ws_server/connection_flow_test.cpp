/*
 * Tests whole connections against a running WebSocket server on the loopback, using raw test
 * clients and log lines. The tests cover broadcast delivery before and after auth, closes from
 * either side, pairing answers that find their page gone, forbidden frames, a silent handshake,
 * binding to IPv4 only, get_printers waiting on the status lock, falling back to the next port,
 * and the default options. The fixture's `start`, `open` and `authenticate` set up each
 * connection. `wait_for` and `wait_for_count` wait on the captured logs, which are shared by every
 * connection in a test, so counts are read before each step and compared after it.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/startup_task.hpp"
#include "core/unique_fd.hpp"
#include "protocol/errors.hpp"
#include "server_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/tcp_sink.hpp"

namespace dovrel::ws_server {
namespace {

using dovrel::test::WsTestClient;
using nlohmann::json;
using ::testing::HasSubstr;
using ws_test::frame;
using ws_test::kTestOrigin;
using Flow = ws_test::ServerTest;

// Each envelope carries its number in its id as "b<n>", so a reader can tell exactly which
// broadcasts arrived and in what order.
protocol::Envelope status_envelope(int n) {
  return protocol::make_envelope("job_status", fmt::format("b{}", n), json{{"n", n}});
}

TEST_F(Flow, BroadcastsBeforeAuthenticationWaitAndALaggingConnectionSaysHowManyItLost) {
  // The bystander subscribes before the client exists. Envelope -1 is sent while only the
  // bystander listens, and the client must never see it.
  start();
  // Sent before the connection existed: never delivered to it.
  auto bystander = agent.context->broadcast.subscribe();
  agent.context->broadcast.send(status_envelope(-1));

  auto client = open();
  // All 300 sends happen before auth. The client then reads b44 to b299, which is 256 envelopes.
  // That means 44 were dropped and reported as skipped=44 in one warning.
  for (int n = 0; n < 300; ++n)
    ASSERT_TRUE(agent.context->broadcast.send(status_envelope(n)));
  authenticate(*client);
  for (int n = 44; n < 300; ++n) {
    const auto text = client->read_text();
    ASSERT_TRUE(text) << n;
    const json envelope = json::parse(*text);
    ASSERT_EQ(envelope.at("id"), fmt::format("b{}", n));
    EXPECT_EQ(envelope.at("type"), "job_status");
  }
  EXPECT_EQ(logs.count(fmt::format(
                "WARN dovrel_print_agent_lib::ws_server: connection lagged behind printer status "
                "broadcasts connection_id={} skipped=44",
                connection_id())),
            1u);
  // Nothing follows b299: not the -1 envelope and no repeats.
  EXPECT_TRUE(client->silent_for(std::chrono::milliseconds(200)));
}

TEST_F(Flow, EveryAuthenticatedConnectionGetsEveryBroadcastWhileItsDeviceIsPaired) {
  start();
  auto first = open();
  auto second = open();
  const auto device = authenticate(*first);
  authenticate(*second);
  agent.context->broadcast.send(status_envelope(1));
  EXPECT_EQ(json::parse(first->read_text().value_or("{}")).value("id", ""), "b1");
  EXPECT_EQ(json::parse(second->read_text().value_or("{}")).value("id", ""), "b1");

  // Revoked in the settings window: the connection stays open but is no longer served.
  ASSERT_TRUE(agent.pairing->revoke_paired_device(device.device_id));
  // After the revoke, the second connection still gets b2. The first connection gets nothing, is
  // refused print_job as unauthenticated, and still answers ping.
  agent.context->broadcast.send(status_envelope(2));
  EXPECT_EQ(json::parse(second->read_text().value_or("{}")).value("id", ""), "b2");
  const json refused =
      request(*first, frame("print_job", "j", R"({"printerRole":"r","bytesBase64":"AA=="})"));
  EXPECT_EQ(refused.at("payload").at("code"), "unauthenticated");
  EXPECT_EQ(request(*first, frame("ping", "p")).value("type", ""), "pong");
  EXPECT_TRUE(first->silent_for(std::chrono::milliseconds(300)));

  // A new connection with the revoked token is refused and closed.
  auto third = open();
  const json denied =
      request(*third, frame("auth", "x", fmt::format(R"({{"token":"{}"}})", device.token)));
  EXPECT_EQ(denied.at("type"), "auth_error");
  const auto close = third->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, WsTestClient::kClose);

  // Authenticated anew, the first connection gets what waited for it in the channel.
  authenticate(*first);
  // b2 stayed queued in the first connection's channel while it was unserved and is delivered once
  // it authenticates again.
  EXPECT_EQ(json::parse(first->read_text().value_or("{}")).value("id", ""), "b2");
}

TEST_F(Flow, LogoutRepliesThenClosesWithoutWaitingForThePage) {
  start();
  auto client = open();
  const auto device = authenticate(*client);
  const json reply = request(*client, frame("logout", "bye"));
  EXPECT_EQ(reply.at("type"), "logged_out");
  EXPECT_EQ(reply.at("id"), "bye");
  const auto close = client->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, WsTestClient::kClose);
  // The Close frame carries an empty payload, with no status code.
  EXPECT_EQ(close->payload, "");
  // No answering Close is sent; the agent ends the connection by itself.
  EXPECT_TRUE(client->read_until_closed());
  EXPECT_TRUE(wait_for("connection ended"));
  EXPECT_FALSE(agent.pairing->is_device_paired(device.device_id));
}

TEST_F(Flow, TheTenthFailedPairingClosesTheConnection) {
  start();
  auto client = open();
  // Each of the ten failures is answered before the Close is read.
  for (int i = 1; i <= 10; ++i) {
    const json reply = request(*client, frame("complete_pairing", "c", R"({"code":"2222-3333"})"));
    EXPECT_EQ(reply.at("payload").at("code"), "pairing_failed") << i;
  }
  const auto close = client->read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, WsTestClient::kClose);
  EXPECT_TRUE(client->read_until_closed());
  // The count belongs to the connection: a new one starts again.
  auto next = open();
  // One failure on the new connection must not close it.
  EXPECT_EQ(request(*next, frame("complete_pairing", "c", R"({"code":"2222-3333"})"))
                .at("payload")
                .at("code"),
            "pairing_failed");
  EXPECT_TRUE(next->silent_for(std::chrono::milliseconds(200)));
}

TEST_F(Flow, APairingWhoseAnswerFindsItsPageGoneLeavesNoDeviceBehind) {
  start();
  const auto code = agent.pairing->generate_pairing_code();
  // Holds the secret store's saves, so the pairing is stuck in its save when the client drops.
  agent.secrets->hold_saves(true);
  auto client = open();
  client->send_text(
      frame("complete_pairing", "p", fmt::format(R"({{"code":"{}"}})", code.pairing_code)));
  ASSERT_TRUE(agent.secrets->wait_for_held_save(dovrel::test::kTestDeadline));
  // The page gives up while the keyring is still being asked.
  client->drop();
  agent.secrets->hold_saves(false);

  EXPECT_TRUE(wait_for("pairing answer could not be delivered"));
  EXPECT_TRUE(wait_for("connection ended"));
  EXPECT_TRUE(agent.pairing->paired_device_views().empty());
  // The new device was removed again, and the removal was saved, leaving an empty device list in
  // the store.
  EXPECT_EQ(agent.secrets->text(), R"({"devices":[]})");

  // A page that stays gets its device, as always.
  const auto next_code = agent.pairing->generate_pairing_code();
  auto staying = open();
  const json reply = request(
      *staying,
      frame("complete_pairing", "q", fmt::format(R"({{"code":"{}"}})", next_code.pairing_code)));
  EXPECT_EQ(reply.at("type"), "pairing_complete");
  EXPECT_EQ(agent.pairing->paired_device_views().size(), 1u);
}

// The Close of a page that was closed right after it asked to pair, while the agent still
// holds its TCP connection open: the answer would reach nobody, wherever the Close waits.
TEST_F(Flow, APairingAnswerIsNotSentToAPageWhoseCloseHasArrived) {
  start();
  using Client = WsTestClient;
  const std::string close = Client::frame_bytes(Client::kClose, "\x03\xe8");  // 1000, as ws sends
  struct Case {
    std::string what;
    std::string with_request;  // in the same segment as complete_pairing
    std::string while_saving;  // sent once the pairing's save has begun
    bool delivered;
  };
  // Only the Ping case leaves the page reachable. In every Close case the answer must not be sent
  // and the new device must be removed.
  const std::vector<Case> cases{
      {"a Close right behind the request", close, "", false},
      {"a Close behind another message",
       Client::frame_bytes(Client::kText, frame("ping", "x")) + close, "", false},
      {"a Close behind a long message",
       Client::frame_bytes(Client::kText, std::string(60000, ' ')) + close, "", false},
      {"a Close that arrives while the pairing is saved", "", close, false},
      {"a Ping and no Close", Client::frame_bytes(Client::kPing, "still here"), "", true},
  };
  constexpr std::string_view kUndelivered =
      "pairing answer could not be delivered \u2014 removing the new device";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture, the logs and the paired devices carry over between cases, so each case records
    // its starting counts and checks the change.
    const std::size_t devices = agent.pairing->paired_device_views().size();
    const std::size_t ended = logs.count("connection ended");
    const std::size_t warned = logs.count(kUndelivered);
    const auto code = agent.pairing->generate_pairing_code();
    agent.secrets->hold_saves(true);
    auto client = open();
    // The request and `with_request` go in one send_raw call, so both reach the server together.
    client->send_raw(Client::frame_bytes(Client::kText, frame("complete_pairing", "p",
                                                              fmt::format(R"({{"code":"{}"}})",
                                                                          code.pairing_code))) +
                     c.with_request);
    ASSERT_TRUE(agent.secrets->wait_for_held_save(dovrel::test::kTestDeadline));
    // The save is still held here, so these bytes arrive while the pairing waits on the store.
    client->send_raw(c.while_saving);
    agent.secrets->hold_saves(false);

    if (c.delivered) {
      const auto answer = client->read_text();
      ASSERT_TRUE(answer);
      EXPECT_EQ(json::parse(*answer).value("type", ""), "pairing_complete");
    } else {
      std::string rest;
      EXPECT_TRUE(client->read_until_closed(&rest));
      EXPECT_THAT(rest, ::testing::Not(HasSubstr("pairing_complete")));
    }
    client->drop();
    // Waits for this case's own connection end before checking the device count, since removal
    // happens as the connection ends.
    ASSERT_TRUE(wait_for_count("connection ended", ended + 1));
    EXPECT_EQ(logs.count(kUndelivered), warned + (c.delivered ? 0 : 1));
    const std::size_t now_paired = devices + (c.delivered ? 1 : 0);
    EXPECT_EQ(agent.pairing->paired_device_views().size(), now_paired);
    // The saved device list must agree with the in-memory count.
    EXPECT_EQ(json::parse(agent.secrets->text().value_or("{}")).at("devices").size(), now_paired);
  }
}

// A Close from the peer is answered with a Close and logged as closed by peer. A bare TCP drop is
// logged as a read error. Both end the connection, so the end count reaches 2.
TEST_F(Flow, APeerCloseAndATcpDropEndTheConnectionDifferently) {
  start();
  {
    auto client = open();
    client->send_frame(WsTestClient::kClose, "");
    const auto answer = client->read_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, WsTestClient::kClose);
    // As a browser does once the agent has answered the Close and ended its side.
    EXPECT_TRUE(client->read_until_closed());
    client->drop();
    ASSERT_TRUE(wait_for("connection closed by peer"));
    EXPECT_TRUE(wait_for_count("connection ended", 1));
  }
  {
    auto client = open();
    client->drop();
    EXPECT_TRUE(wait_for("WebSocket read error \u2014 closing"));
    EXPECT_TRUE(wait_for_count("connection ended", 2));
  }
  EXPECT_EQ(logs.count("connection closed by peer"), 1u);
}

TEST_F(Flow, FramesTheProtocolForbidsAreReadErrors) {
  start();
  for (const auto& send : std::vector<std::function<void(WsTestClient&)>>{
           [](WsTestClient& c) {
             c.send_frame(WsTestClient::kText, frame("ping", "u"), true, false);
           },
           [](WsTestClient& c) { c.send_frame(WsTestClient::kText, "{\"type\":\"\xff\"}"); },
       }) {
    auto client = open();
    send(*client);
    std::optional<WsTestClient::Frame> got;
    // Reads until the stream ends; only non-text frames may come back.
    while ((got = client->read_frame()))
      EXPECT_NE(got->opcode, WsTestClient::kText);
  }
  EXPECT_TRUE(wait_for_count("WebSocket read error \u2014 closing", 2));
  // Neither frame was handed on as a message.
  EXPECT_EQ(logs.count("message received"), 0u);
}

TEST_F(Flow, ASilentHandshakeDoesNotHoldUpTheNextConnection) {
  start();
  // `silent` stays connected without finishing its handshake throughout the test. The second
  // client must still be served, and both TCP accepts are logged.
  WsTestClient silent(port);  // connected, never sends its request
  auto client = open();
  EXPECT_EQ(request(*client, frame("ping", "p")).value("type", ""), "pong");
  EXPECT_EQ(logs.count("TCP connection accepted"), 2u);
}

TEST_F(Flow, TheServerListensOnTheIpv4LoopbackOnly) {
  start();
  // Only checked where an IPv6 loopback exists: connecting to ::1 must fail.
  if (dovrel::test::ipv6_loopback_available()) {
    EXPECT_THROW(WsTestClient(port, "::1"), std::runtime_error);
  }
  EXPECT_NO_THROW(WsTestClient(port, "127.0.0.1"));
}

// Holds a port on 127.0.0.1 the way another program would.
class PortHolder {
 public:
  // `held_` is true only if both bind and listen succeed. A failed socket call leaves an invalid
  // descriptor, so bind fails and `held_` stays false.
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_.get(), 1) == 0;
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};

// A status pass under way, holding the status write lock as a pass does, until it is let
// end; it then stores `printer_id` as online.
class HeldStatusPass {
 public:
  // The thread enters `modify` and signals that it has started from inside the callback, so the
  // lock is already held by then. The constructor waits for that signal. After the constructor
  // returns, any caller of the status lock must wait until `end`.
  HeldStatusPass(printers::StatusManager& statuses, std::string printer_id)
      : thread_([this, &statuses, id = std::move(printer_id)] {
          statuses.modify([&](printers::StatusManager::Map& map) {
            started_.set_value();
            may_end_future_.wait();
            map[id] = printers::PrinterStatus::online();
          });
        }) {
    started_future_.wait();
  }
  ~HeldStatusPass() { end(); }

  // Safe to call twice: the second call, including the one from the destructor, finds the thread
  // already joined and does nothing.
  void end() {
    if (!thread_.joinable())
      return;
    may_end_.set_value();
    thread_.join();
  }

 private:
  // The promises and futures are declared before `thread_`. They therefore exist before the thread
  // starts using them.
  std::promise<void> started_;
  std::future<void> started_future_ = started_.get_future();
  std::promise<void> may_end_;
  std::future<void> may_end_future_ = may_end_.get_future();
  std::thread thread_;
};

TEST_F(Flow, GetPrintersWaitsForTheStatusPassWhileOtherConnectionsGoOn) {
  // One printer, "p1", so the reply's first entry is the one the held pass marks online.
  agent.registry->modify(
      [](printers::PrinterList& list) { list = {dovrel::test::tcp_printer("p1", "receipt", 9)}; });
  start();
  auto pinger = open();
  // As many callers as the runtime has threads.
  std::vector<std::unique_ptr<WsTestClient>> callers;
  for (int i = 0; i < 2; ++i) {
    callers.push_back(open());
    authenticate(*callers.back());
  }

  HeldStatusPass pass(*agent.statuses, "p1");
  for (auto& caller : callers)
    caller->send_text(frame("get_printers", "g"));
  // Both requests must be logged as received before the ping is sent. Then the ping arrives while
  // both callers are waiting on the lock.
  ASSERT_TRUE(wait_for_count("msg_type=get_printers", callers.size()));
  pinger->send_text(frame("ping", "p"));
  const std::optional<std::string> pong = pinger->read_text(std::chrono::seconds(20));
  // The pass is ended before the assert, so the callers' replies can still be read if the pong
  // check passes.
  pass.end();
  ASSERT_TRUE(pong) << "the ping was not answered while get_printers waited";
  EXPECT_EQ(json::parse(*pong).value("type", ""), "pong");

  // The callers waited for the pass and see what it found.
  for (auto& caller : callers) {
    const json reply = json::parse(caller->read_text().value_or("{}"));
    EXPECT_EQ(reply.value("type", ""), "printers_list");
    // The callers see the status the pass stored when it ended, not a status from before the pass.
    EXPECT_EQ(reply["payload"]["printers"][0]["status"], (json{{"state", "online"}}));
  }
}

TEST_F(Flow, ATakenPortMovesTheServerToTheNext) {
  const std::uint16_t taken = dovrel::test::free_loopback_port();
  const std::uint16_t next = dovrel::test::free_loopback_port();
  PortHolder holder(taken);
  ASSERT_TRUE(holder.held());
  // The port list is `taken` then `next`. The server logs the refused port at debug level and
  // listens on the second one.
  ws_test::spawn_server(agent, ServerOptions{{taken, next}, ws_test::quiet_settings()});
  ASSERT_TRUE(wait_for(ws_test::listening_line(next)));
  const auto lines = dovrel::test::untimed_lines(logs);
  EXPECT_EQ(lines[lines.size() - 2],
            fmt::format("DEBUG dovrel_print_agent_lib::ws_server: port unavailable, trying next "
                        "port={} error=Address already in use (os error 98)",
                        taken));
  EXPECT_EQ(lines.back(),
            fmt::format(" INFO dovrel_print_agent_lib::ws_server: WebSocket server listening on "
                        "127.0.0.1 port={}",
                        next));
  // Later opens go to the port the server actually bound.
  port = next;
  auto client = open();
}

TEST_F(Flow, WithEveryPortTakenTheStartUpTaskLogsTheLastErrorAndEnds) {
  std::vector<std::unique_ptr<PortHolder>> holders;
  std::vector<std::uint16_t> ports;
  // All seven ports are held, the same count as the default list, so every bind fails.
  for (int i = 0; i < 7; ++i) {
    ports.push_back(dovrel::test::free_loopback_port());
    holders.push_back(std::make_unique<PortHolder>(ports.back()));
    ASSERT_TRUE(holders.back()->held());
  }
  // Records the shared context's use count before the task, to show afterwards that the failed
  // task kept no copy.
  const long uses_before = agent.context.use_count();
  // The startup task returns after the last port fails instead of running a server, so run_sync
  // comes back.
  ws_test::run_sync(
      agent.runtime,
      app::startup_task(agent.context, ServerOptions{ports, ws_test::quiet_settings()}));
  std::vector<std::string> debug;
  for (const std::string& line : dovrel::test::untimed_lines(logs)) {
    if (line.starts_with("DEBUG dovrel_print_agent_lib::ws_server:"))
      debug.push_back(line);
  }
  // One debug line per port, in the order the ports were listed.
  ASSERT_EQ(debug.size(), 7u);
  for (int i = 0; i < 7; ++i)
    EXPECT_THAT(debug[i], HasSubstr(fmt::format("port={} ", ports[i])));
  // The final line is the start-up error, carrying the last port's bind error.
  EXPECT_EQ(dovrel::test::untimed_lines(logs).back(),
            "ERROR dovrel_print_agent_lib: WebSocket server failed to start \u2014 agent cannot "
            "receive print jobs error=Address already in use (os error 98)");
  EXPECT_EQ(agent.context.use_count(), uses_before);  // the task let go of its reference
}

TEST(DefaultPorts, AreTheSevenFrom7654Up) {
  // Seven consecutive ports from 7654. A default ServerOptions uses them, with a 10 s auth
  // timeout, a 20 s heartbeat and kWebAppOrigin as the allowed origin.
  EXPECT_EQ(default_ports(),
            (std::vector<std::uint16_t>{7654, 7655, 7656, 7657, 7658, 7659, 7660}));
  const ServerOptions options;
  EXPECT_EQ(options.ports, default_ports());
  EXPECT_EQ(options.connection.auth_timeout, std::chrono::seconds(10));
  EXPECT_EQ(options.connection.heartbeat_interval, std::chrono::seconds(20));
  EXPECT_EQ(options.connection.web_app_origin, kWebAppOrigin);
}

}  // namespace
}  // namespace dovrel::ws_server
