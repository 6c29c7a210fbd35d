#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "agent_fixture.hpp"
#include "ws_server/connection_state.hpp"
#include "ws_server/handlers.hpp"

namespace dovrel::ws_test {
using namespace dovrel::ws_server;

// One text frame: an envelope with the given type, id and payload (JSON text; empty for
// none).
inline std::string frame(std::string_view type, std::string_view id,
                         std::string_view payload = "") {
  if (payload.empty())
    return fmt::format(R"({{"type":"{}","id":"{}","ts":1}})", type, id);
  return fmt::format(R"({{"type":"{}","id":"{}","ts":1,"payload":{}}})", type, id, payload);
}

inline bool is_uuid_v4(const std::string& text) {
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// An agent and one connection's state, with frames handed to handle_message as the
// connection loop hands them.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerOutcome send(std::string_view text) {
    const std::string kept(text);
    return run_sync(agent.runtime, handle_message(kept, state, *agent.context));
  }

  // Authenticates the connection as a newly paired device; returns the device.
  pairing::RedeemedDevice authenticate() {
    pairing::RedeemedDevice device = agent.pair_device();
    const HandlerOutcome outcome =
        send(frame("auth", "auth-1", fmt::format(R"({{"token":"{}"}})", device.token)));
    EXPECT_EQ(outcome.envelope.type, "auth_ok");
    return device;
  }

  // Lets the rate window run out, as if a second had passed since it started.
  void end_rate_window() { state.rate_window_start -= state.rate_window; }

  Agent agent;
  ConnectionState state;
};

}  // namespace dovrel::ws_test
