/*
 * Fills an agent's options for tests and builds the agent through the normal build path, turning a
 * failed build into an exception.
 */
#include "support/test_agent.hpp"

#include <stdexcept>
#include <utility>

namespace dovrel::test {

app::AgentOptions test_agent_options(const std::filesystem::path& dir,
                                     std::shared_ptr<MemorySecretStore::Control> secrets) {
  app::AgentOptions options;
  options.data_dir = dir;
  options.start_logging = false;
  options.secret_store = std::make_unique<MemorySecretStore>(std::move(secrets));
  return options;
}

app::Agent build_test_agent(runtime::Runtime& runtime, app::AgentOptions options) {
  auto agent = app::build_agent(runtime, std::move(options));
  // A failed build carries its reason in error(), which becomes the exception's message.
  if (!agent)
    throw std::runtime_error(agent.error());
  return std::move(*agent);
}

}  // namespace dovrel::test
