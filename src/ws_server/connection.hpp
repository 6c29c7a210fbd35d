#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "ws_server/agent_context.hpp"
#include "ws_server/listener.hpp"

namespace dovrel::ws_server {

// Owns one accepted socket until the connection ends: the opening handshake with the
// Origin check, then one loop serving the authentication deadline, the heartbeat, the
// status broadcasts (while authenticated) and the page's frames, one thing at a time.
// Completes when the connection has ended and everything it held is released. Must run on
// the socket's executor (a strand).
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                        std::shared_ptr<ws_server::AgentContext> context,
                                        ConnectionSettings settings = {});

// A peer's address as the log lines show it: the dotted IPv4 address, a colon and the port.
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace dovrel::ws_server
