#pragma once

#include <filesystem>
#include <memory>

#include "app/agent.hpp"
#include "runtime/runtime.hpp"
#include "support/memory_secret_store.hpp"

namespace dovrel::test {

// The agent's options for a test: the given data directory, no log files (tests capture the
// log instead), the paired devices in memory behind `secrets`.
app::AgentOptions test_agent_options(const std::filesystem::path& dir,
                                     std::shared_ptr<MemorySecretStore::Control> secrets =
                                         std::make_shared<MemorySecretStore::Control>());

// The agent's shared objects built by the set-up sequence's own wiring; throws when the job
// database cannot be opened.
app::Agent build_test_agent(runtime::Runtime& runtime, app::AgentOptions options);

}  // namespace dovrel::test
