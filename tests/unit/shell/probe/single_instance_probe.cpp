// A program that claims the single instance the way the agent does, for the tests' real
// processes:
//
//   single_instance_probe DIR REACH_TIMEOUT_MS MODE [ARGS...]
//
// MODE "serve": as the running instance it prints "primary <pid>" and then one JSON line
// per hand-over it receives, until it is killed. MODE "exec": as the running instance it
// prints "primary <pid>" and replaces itself by exec with MODE "serve". MODE "quit": as
// "serve", but after the first hand-over it ends as the agent does, slowly: it stops
// answering, prints "quitting", holds on for a second, then removes its socket, holds on for
// another second (as a process whose exit takes long) and ends with 0. MODE "stuck": as
// "quit", but it never ends. A start that hands over prints "handed over to <pid>" (or "handed
// over" when the agent's process is not known) and ends with 0; a failure prints it and ends
// with 3.

#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace dovrel::shell;
  if (argc < 4)
    return 2;
  SingleInstanceOptions options;
  options.dir = argv[1];
  options.reach_timeout = std::chrono::milliseconds(std::stol(argv[2]));
  const std::string mode = argv[3];

  auto claim = claim_single_instance("com.dovrel.printagent", this_process_launch(), options);
  if (!claim) {
    std::cout << "error: " << claim.error() << std::endl;
    return 3;
  }
  if (const auto* handed = std::get_if<HandedOver>(&*claim)) {
    std::cout << "handed over";
    if (handed->agent_pid)
      std::cout << " to " << *handed->agent_pid;
    std::cout << std::endl;
    return 0;
  }
  auto& primary = std::get<std::unique_ptr<PrimaryInstance>>(*claim);
  std::cout << "primary " << ::getpid() << std::endl;
  if (mode == "exec") {
    std::vector<char*> next{argv[0], argv[1], argv[2], const_cast<char*>("serve"), nullptr};
    ::execv("/proc/self/exe", next.data());
    std::cout << "error: exec failed" << std::endl;
    return 3;
  }
  std::promise<void> first_launch;
  bool told = false;
  primary->listen([&](Launch launch) {
    std::cout << nlohmann::json{{"cwd", launch.cwd}, {"args", launch.args}}.dump() << std::endl;
    if (!std::exchange(told, true))
      first_launch.set_value();
  });
  if (mode == "quit" || mode == "stuck") {
    first_launch.get_future().wait();
    primary->stop_answering();
    std::cout << "quitting" << std::endl;
    if (mode == "stuck") {
      for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::unlink(primary->socket_path().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    ::_exit(0);
  }
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}
