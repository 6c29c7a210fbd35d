/*
 * Checks the starting values of a fresh ConnectionState, that a connection counts as authenticated
 * only while its stored device is still paired, and which HandlerOutcome kinds close the
 * connection.
 */
#include "ws_server/connection_state.hpp"

#include <gtest/gtest.h>

#include <set>

#include "handler_test_support.hpp"

namespace dovrel::ws_server {
namespace {

TEST(ConnectionState, StartsUnauthenticatedWithAnEmptyRateWindowAndItsOwnId) {
  // Reading the clock before and after construction pins connected_at and rate_window_start to the
  // moment of construction without needing a fake clock.
  const auto before = MonotonicClock::now();
  const ConnectionState state;
  const auto after = MonotonicClock::now();
  EXPECT_FALSE(state.authenticated_device_id);
  EXPECT_GE(state.connected_at, before);
  EXPECT_GE(state.rate_window_start, state.connected_at);
  EXPECT_LE(state.rate_window_start, after);
  EXPECT_EQ(state.rate_window, std::chrono::seconds(1));
  EXPECT_EQ(state.rate_limit, 20u);
  EXPECT_EQ(state.rate_count, 0u);
  EXPECT_EQ(state.failed_pairing_attempts, 0u);
  EXPECT_TRUE(ws_test::is_uuid_v4(state.connection_id)) << state.connection_id;

  // A hundred states giving a hundred distinct ids shows that each instance draws its own id.
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i)
    ids.insert(ConnectionState().connection_id);
  EXPECT_EQ(ids.size(), 100u);
}

TEST(ConnectionState, CountsAsAuthenticatedOnlyWhileItsDeviceIsPaired) {
  ws_test::Agent agent;
  const auto first = agent.pair_device();
  const auto second = agent.pair_device();
  ConnectionState state;
  EXPECT_FALSE(is_authenticated(state, *agent.pairing));

  state.authenticated_device_id = first.device_id;
  EXPECT_TRUE(is_authenticated(state, *agent.pairing));

  // Revocation leaves the stored device id in place, so is_authenticated has to ask the pairing
  // store on every call instead of trusting the field.
  ASSERT_TRUE(agent.pairing->revoke_paired_device(first.device_id));
  EXPECT_FALSE(is_authenticated(state, *agent.pairing));
  EXPECT_EQ(state.authenticated_device_id, first.device_id);

  state.authenticated_device_id = second.device_id;
  EXPECT_TRUE(is_authenticated(state, *agent.pairing));
}

TEST(HandlerOutcome, SaysWhetherTheConnectionCloses) {
  EXPECT_FALSE(HandlerOutcome::reply({}).closes());
  EXPECT_TRUE(HandlerOutcome::reply_then_close({}).closes());
}

}  // namespace
}  // namespace dovrel::ws_server
