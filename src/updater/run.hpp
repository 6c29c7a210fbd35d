#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/end_gate.hpp"
#include "core/result.hpp"
#include "runtime/runtime.hpp"
#include "updater/component.hpp"
#include "updater/url.hpp"

namespace dovrel::updater {

namespace asio = boost::asio;

inline constexpr std::string_view kUpdaterLogTarget = "dovrel_print_agent_lib::updater";

// Whether an update run is past its guard: at most one run works at a time. Shared by
// std::shared_ptr between the tray, the start-up check and every run.
using UpdateInFlight = std::atomic<bool>;

// What started a run; logged as `trigger` on each of its events.
enum class UpdateTrigger { startup, tray_menu };
std::string_view trigger_text(UpdateTrigger trigger);

// The update settings this build carries. Read in run.cpp only, so that a changed setting
// rebuilds that one file rather than everything that includes this header.
std::string_view built_in_public_key();
std::string_view built_in_endpoints();
std::string_view built_in_version();

// What an update run works through: the application's update component, the runtime
// whose blocking pool runs the component's steps, and the build's update settings.
struct AppHandle {
  std::shared_ptr<UpdateComponent> component;
  runtime::Runtime* runtime = nullptr;
  std::string_view public_key = built_in_public_key();
  std::string_view endpoints = built_in_endpoints();
  std::string_view version = built_in_version();
  // Where the version of an update that could not be started is remembered across
  // starts; none: only in the component, for this process.
  std::filesystem::path data_dir = {};
  // The end of the process that a restart must not race (Quit, a stop signal): once it has
  // begun, the installed program is left for the next start. None where nothing else ends
  // the process.
  EndGate* end_gate = nullptr;
};

// The addresses in an endpoint text: split at line feeds, commas and semicolons, pieces
// trimmed of white space, empty pieces and pieces that are not absolute URLs dropped.
std::vector<Url> parse_endpoints(std::string_view text);

// One update run: checks the endpoints for a newer signed release and, when there is one,
// downloads, verifies and installs it and restarts the application. Success also when
// the updater is not configured, another run is in flight or nothing newer exists; the
// error is the update component's. The handle's component and runtime must outlive it.
asio::awaitable<Status> run_update_check(AppHandle app, std::shared_ptr<UpdateInFlight> in_flight,
                                         UpdateTrigger trigger);

}  // namespace dovrel::updater
