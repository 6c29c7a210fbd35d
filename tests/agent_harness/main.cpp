// dovrel_agent_harness: the print agent without its window and tray.
//
//   dovrel_agent_harness [--store keyring|private-keyring|memory] [--ports P1,P2,...]
//                        [--auth-timeout-ms N] [--heartbeat-ms N] [--status-period-ms N]
//                        [--web-app-origin ORIGIN]
//   dovrel_agent_harness --page-policy KEY
//
// With --page-policy it prints the content security policy that the settings window sends with
// the page KEY (such as /index.html) of the built-in page set, and exits: pages served by a test
// get the window's own policy, hashes included.
//
// The data directory is the agent's own ($XDG_DATA_HOME or $HOME/.local/share, then
// com.dovrel.printagent). It builds the shared objects with the set-up sequence's own wiring,
// starts the start-up task and the status loop, and then reads commands, one per line, on
// standard input, answering each on standard output:
//
//   pair             -> "pairing code XXXX-XXXX"
//   revoke ID        -> "revoked ID" or "revoke failed: TEXT"
//   devices          -> "device ID" per paired device, then "devices end"
//   stored           -> "stored TEXT" (the credential store's text) or "stored none"
//   command NAME JSON -> {"ok":RESULT} or {"error":"TEXT"}: the settings command NAME with
//                       the arguments object JSON (none given: {}), through the settings
//                       window's permission check and dispatcher; the next line is read once it has
//                       replied
//
// It ends when standard input ends.

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent.hpp"
#include "app/commands.hpp"
#include "core/fatal.hpp"
#include "json/write.hpp"
#include "pairing/manager.hpp"
#include "pairing/secret_service_store.hpp"
#include "runtime/runtime.hpp"
#include "shell/app_config.hpp"
#include "shell/command_router.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/permissions.hpp"
#include "support/memory_secret_store.hpp"
#include "support/private_keyring.hpp"

namespace {

using namespace dovrel;

struct Arguments {
  std::string store = "keyring";
  std::optional<std::string> page_policy;
  app::AgentTaskOptions tasks;
};

[[noreturn]] void usage(std::string_view problem) {
  std::fprintf(stderr, "dovrel_agent_harness: %.*s\n", static_cast<int>(problem.size()),
               problem.data());
  std::exit(2);
}

long long parse_number(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    usage(fmt::format("not a number: {}", text));
  return value;
}

Arguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc)
      usage(fmt::format("{} needs a value", flag));
    const std::string_view value = argv[++i];
    if (flag == "--store") {
      if (value != "keyring" && value != "private-keyring" && value != "memory")
        usage(fmt::format("unknown store: {}", value));
      arguments.store = value;
    } else if (flag == "--ports") {
      arguments.tasks.server.ports.clear();
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const long long port = parse_number(value.substr(start, comma - start));
        if (port > 65535)
          usage(fmt::format("not a port: {}", port));
        arguments.tasks.server.ports.push_back(static_cast<std::uint16_t>(port));
        start = comma + 1;
      }
    } else if (flag == "--auth-timeout-ms") {
      arguments.tasks.server.connection.auth_timeout =
          std::chrono::milliseconds(parse_number(value));
    } else if (flag == "--heartbeat-ms") {
      arguments.tasks.server.connection.heartbeat_interval =
          std::chrono::milliseconds(parse_number(value));
    } else if (flag == "--status-period-ms") {
      arguments.tasks.status_period = std::chrono::milliseconds(parse_number(value));
    } else if (flag == "--web-app-origin") {
      arguments.tasks.server.connection.web_app_origin = std::string(value);
    } else if (flag == "--page-policy") {
      arguments.page_policy = std::string(value);
    } else {
      usage(fmt::format("unknown option: {}", flag));
    }
  }
  return arguments;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Runs one settings command as the bridge of the window "main" would, through the same
// permission check and router, and waits for its reply, which comes from a runtime thread for
// every command that may wait.
std::string run_settings_command(const shell::Permissions& permissions,
                                 const shell::CommandHandler& dispatch, std::string_view call) {
  const std::size_t blank = call.find(' ');
  std::string name(call.substr(0, blank));
  std::string args = blank == std::string_view::npos ? "{}" : std::string(call.substr(blank + 1));
  auto replied = std::make_shared<std::promise<Result<std::string>>>();
  auto reply = replied->get_future();
  const shell::CommandCall bridge_call{std::string(shell::kMainWindowLabel), true, name,
                                       shell::CommandArgs(std::move(args))};
  shell::route_command(permissions, dispatch, {}, bridge_call,
                       shell::reply_once(name, [replied](Result<std::string> answer) {
                         replied->set_value(std::move(answer));
                       }));
  Result<std::string> answer = reply.get();
  if (!answer)
    return json::write_compact(nlohmann::ordered_json{{"error", answer.error()}});
  return fmt::format(R"({{"ok":{}}})", *answer);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments = parse_arguments(argc, argv);
  if (arguments.page_policy) {
    const shell::AppContext context = shell::build_app_context(
        shell::embedded_page_set(), shell::embedded_script_hashes(), app::command_names());
    say(shell::policy_text_for_page(context.config.content_policy, context.script_hashes,
                                    *arguments.page_policy));
    return 0;
  }

  std::unique_ptr<test::PrivateKeyring> keyring;
  std::shared_ptr<test::MemorySecretStore::Control> memory;
  app::AgentOptions options;
  if (arguments.store == "memory") {
    auto in_memory = std::make_unique<test::MemorySecretStore>();
    memory = in_memory->control();
    options.secret_store = std::move(in_memory);
  } else if (arguments.store == "private-keyring") {
    keyring = std::make_unique<test::PrivateKeyring>();
    if (!keyring->failure().empty())
      fatal(keyring->failure());
  }

  runtime::Runtime runtime;
  auto built = app::build_agent(runtime, std::move(options));
  if (!built)
    fatal(built.error());
  const app::Agent agent = std::move(*built);
  const auto& pairing = agent.pairing;

  const shell::CommandHandler dispatch =
      app::bind_dispatch_command(std::make_shared<app::DispatchTargets>(
          app::DispatchTargets{agent.context, app::CommandLanes(runtime)}));
  const shell::Permissions permissions = shell::build_permissions(app::command_names());

  app::spawn_agent_tasks(runtime, agent, std::move(arguments.tasks));

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string_view command = line;
    if (command == "pair") {
      say(fmt::format("pairing code {}", pairing->generate_pairing_code().pairing_code));
    } else if (command.starts_with("revoke ")) {
      const std::string_view id = command.substr(7);
      auto revoked = pairing->revoke_paired_device(id);
      say(revoked ? fmt::format("revoked {}", id)
                  : fmt::format("revoke failed: {}", revoked.error()));
    } else if (command == "devices") {
      for (const auto& device : pairing->paired_device_views())
        say("device " + device.device_id);
      say("devices end");
    } else if (command == "stored") {
      std::optional<std::string> text;
      if (memory) {
        text = memory->text();
      } else if (auto loaded = pairing::SecretServiceStore().load()) {
        text = *loaded;
      }
      say(text ? "stored " + *text : std::string("stored none"));
    } else if (command.starts_with("command ")) {
      say(run_settings_command(permissions, dispatch, command.substr(8)));
    } else if (!command.empty()) {
      say(fmt::format("unknown command: {}", command));
    }
  }
  runtime.stop();
  return 0;
}
