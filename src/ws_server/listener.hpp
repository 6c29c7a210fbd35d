#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ws_server/agent_context.hpp"
#include "ws_server/origin_policy.hpp"

namespace dovrel::ws_server {

namespace asio = boost::asio;

inline constexpr std::string_view kServerLogTarget = "dovrel_print_agent_lib::ws_server";

// The time a connection has after its handshake to authenticate.
inline constexpr std::chrono::seconds kAuthTimeout{10};
// A Ping goes to every connection this long after its handshake and every period after.
inline constexpr std::chrono::seconds kHeartbeatInterval{20};
// The largest message and frame a page may send.
inline constexpr std::size_t kMaxIncomingMessageBytes = 65'536;
inline constexpr std::uint16_t kFirstPort = 7654;
inline constexpr std::uint16_t kLastPort = 7660;

// 7654 to 7660, in the order they are tried.
std::vector<std::uint16_t> default_ports();

// What every connection is run with; the defaults are the agent's, tests pass their own.
struct ConnectionSettings {
  std::chrono::steady_clock::duration auth_timeout = kAuthTimeout;
  std::chrono::steady_clock::duration heartbeat_interval = kHeartbeatInterval;
  std::string web_app_origin = std::string(kWebAppOrigin);
};

struct ServerOptions {
  std::vector<std::uint16_t> ports = default_ports();
  ConnectionSettings connection;
};

// Listens on 127.0.0.1 at the first port of `options.ports` that can be bound and runs the
// accept loop, each accepted socket as a task of its own on a strand of the runtime that
// runs this coroutine, for the rest of the process. Returns only when no port could be
// bound, with the error of the last port tried; the context is released first.
asio::awaitable<Status> run_server(std::shared_ptr<ws_server::AgentContext> context,
                                   ServerOptions options = {});

}  // namespace dovrel::ws_server
