// A stand-in for the agent that updates itself: runs tray-triggered update checks with the
// real update component against the test's server, and keeps open, as the agent does,
// descriptors that were not opened close-on-exec (an Asio listening socket, a plain file).
// With "--child pipe" it has a child process, as the agent has the web view's: one that
// ends when its connection to the agent closes.
//
// Usage: test_agent --log-dir DIR --ca FILE --key KEY --manifest URL [--runs N]
//                   [--data-dir DIR] [--child pipe] [--ending yes] [any further arguments]
// With --data-dir, the version of an update that could not be started is remembered there;
// with --ending, the runs happen after the agent has begun to end (a Quit, a stop signal).
// Exit codes: 3 when the runs ended without restarting, 2 for a usage error.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "app/update_checks.hpp"
#include "core/end_gate.hpp"
#include "logging/logger.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"
#include "updater/https_component.hpp"

int main(int argc, char** argv) {
  using namespace dovrel;
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0)
      options[argv[i] + 2] = argv[i + 1];
  }
  for (const char* needed : {"log-dir", "ca", "key", "manifest"}) {
    if (!options.contains(needed)) {
      std::fprintf(stderr, "missing --%s\n", needed);
      return 2;
    }
  }
  logging::init_logging(options["log-dir"]);

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int plain_file = ::open("/dev/null", O_RDONLY);
  int connection[2] = {-1, -1};
  if (options["child"] == "pipe") {
    if (::pipe(connection) != 0)
      return 2;
    if (::fork() == 0) {
      ::close(connection[1]);
      char byte;
      while (::read(connection[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(connection[0]);
  }
  const int runs = options.contains("runs") ? std::stoi(options["runs"]) : 1;

  {
    runtime::Runtime runtime(2, 2);
    updater::HttpsComponentOptions component_options;
    component_options.ca_file = options["ca"];
    auto component = updater::HttpsUpdateComponent::create(component_options);
    if (!component) {
      std::fprintf(stderr, "%s\n", component.error().c_str());
      return 2;
    }
    updater::AppHandle handle{*component, &runtime, options["key"], options["manifest"], "0.1.0"};
    if (options.contains("data-dir"))
      handle.data_dir = options["data-dir"];
    EndGate end_gate;
    if (options.contains("ending"))
      end_gate.begin();
    handle.end_gate = &end_gate;
    auto in_flight = std::make_shared<updater::UpdateInFlight>(false);
    for (int run = 0; run < runs; ++run)
      test::run_sync(runtime, app::tray_update_check(handle, in_flight));
  }
  logging::flush_installed_logger(std::chrono::seconds(10));
  ::close(plain_file);
  return 3;
}
