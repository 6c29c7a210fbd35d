#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "agent_fixture.hpp"
#include "handler_test_support.hpp"
#include "logging/capture.hpp"
#include "support/pipeline_harness.hpp"
#include "support/ws_test_client.hpp"
#include "ws_server/listener.hpp"

namespace dovrel::ws_test {

inline constexpr std::string_view kTestOrigin = "https://app.tests.invalid";

// Long enough never to fire in a test that does not ask for it.
inline ConnectionSettings quiet_settings() {
  ConnectionSettings settings;
  settings.auth_timeout = std::chrono::minutes(10);
  settings.heartbeat_interval = std::chrono::minutes(10);
  settings.web_app_origin = std::string(kTestOrigin);
  return settings;
}

// Runs the agent's WebSocket server as a task of its runtime.
inline void spawn_server(Agent& agent, ServerOptions options) {
  agent.runtime.spawn([](std::shared_ptr<ws_server::AgentContext> context,
                         ServerOptions o) -> asio::awaitable<void> {
    auto serving = run_server(std::move(context), std::move(o));
    co_await std::move(serving);
  }(agent.context, std::move(options)));
}

// The log line of a server that listens on `port`.
inline std::string listening_line(std::uint16_t port) {
  return fmt::format("listening on 127.0.0.1 port={}", port);
}

// A running server of a fresh agent on a free port, every log line captured, and real
// clients connecting to it.
class ServerTest : public ::testing::Test {
 protected:
  void start(ConnectionSettings settings = quiet_settings()) {
    port = dovrel::test::free_loopback_port();
    spawn_server(agent, ServerOptions{{port}, std::move(settings)});
    ASSERT_TRUE(logs.wait_for(listening_line(port), dovrel::test::kTestDeadline));
  }

  // A client past the opening handshake, with the loop known to be running (its Ping was
  // answered).
  std::unique_ptr<dovrel::test::WsTestClient> open() {
    auto client = std::make_unique<dovrel::test::WsTestClient>(port);
    const std::string head = client->handshake(kTestOrigin);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    client->send_frame(dovrel::test::WsTestClient::kPing, "ready");
    const auto pong = client->read_frame();
    EXPECT_TRUE(pong && pong->opcode == dovrel::test::WsTestClient::kPong);
    return client;
  }

  nlohmann::json request(dovrel::test::WsTestClient& client, const std::string& text) {
    client.send_text(text);
    const auto reply = client.read_text();
    if (!reply) {
      ADD_FAILURE() << "no reply to " << text;
      return nullptr;
    }
    return nlohmann::json::parse(*reply);
  }

  pairing::RedeemedDevice authenticate(dovrel::test::WsTestClient& client) {
    pairing::RedeemedDevice device = agent.pair_device();
    const nlohmann::json reply =
        request(client, frame("auth", "a", fmt::format(R"({{"token":"{}"}})", device.token)));
    EXPECT_EQ(reply.value("type", ""), "auth_ok") << reply.dump();
    return device;
  }

  // The connection id of the only connection established so far.
  std::string connection_id() {
    constexpr std::string_view kEstablished = "WebSocket connection established connection_id=";
    for (const std::string& line : logs.lines()) {
      const auto at = line.find(kEstablished);
      if (at != std::string::npos)
        return line.substr(at + kEstablished.size(), 36);
    }
    return {};
  }

  // Waits until at least `count` captured lines contain `text`.
  bool wait_for_count(std::string_view text, std::size_t count) {
    return dovrel::test::wait_for_count(logs, text, count);
  }

  bool wait_for(std::string_view text) { return logs.wait_for(text, dovrel::test::kTestDeadline); }

  logging::testing::CapturedLogs logs;
  Agent agent;
  std::uint16_t port = 0;
};

}  // namespace dovrel::ws_test
