#include "app/startup_task.hpp"

#include <utility>

#include "logging/log.hpp"

namespace dovrel::app {

asio::awaitable<void> startup_task(std::shared_ptr<ws_server::AgentContext> context,
                                   ws_server::ServerOptions options) {
  // Awaitables are named before they are awaited: g++ 12 destroys temporaries of a
  // co_await expression twice.
  // Before any worker exists, so that none can claim a job while it is being requeued.
  auto recovering = context->queue->recover_stuck_jobs();
  co_await std::move(recovering);
  context->queue->sync_workers();

  auto serving = ws_server::run_server(std::move(context), std::move(options));
  Status served = co_await std::move(serving);
  if (!served) {
    logging::error(kLibLogTarget,
                   "WebSocket server failed to start \u2014 agent cannot receive print jobs",
                   {logging::display("error", served.error())});
  }
}

}  // namespace dovrel::app
