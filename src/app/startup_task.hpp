#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "app/agent_context.hpp"
#include "ws_server/server.hpp"

namespace dovrel::app {

namespace asio = boost::asio;

inline constexpr std::string_view kLibLogTarget = "dovrel_print_agent_lib";

// The first background task: requeues the jobs an unclean shutdown left printing, starts
// one worker per registered printer, then serves the WebSocket endpoint for the rest of the
// process. When no port can be bound it logs the failure and ends; nothing is retried.
asio::awaitable<void> startup_task(std::shared_ptr<AgentContext> context,
                                   ws_server::ServerOptions options = {});

}  // namespace dovrel::app
