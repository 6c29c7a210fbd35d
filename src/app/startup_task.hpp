#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "app/log_target.hpp"
#include "ws_server/agent_context.hpp"
#include "ws_server/listener.hpp"

namespace dovrel::app {

namespace asio = boost::asio;

// The first background task: requeues the jobs an unclean shutdown left printing, starts
// one worker per registered printer, then serves the WebSocket endpoint for the rest of the
// process. When no port can be bound it logs the failure and ends; nothing is retried.
asio::awaitable<void> startup_task(std::shared_ptr<ws_server::AgentContext> context,
                                   ws_server::ServerOptions options = {});

}  // namespace dovrel::app
