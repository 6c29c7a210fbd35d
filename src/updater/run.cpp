#include "updater/run.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/build_settings.hpp"
#include "core/fatal.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "updater/unstartable.hpp"

// g++ 12 takes Asio's coroutine frame allocator, whose operator new and delete match, for
// a mismatched pair when it inlines them into a larger frame (GCC bug 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dovrel::updater {

namespace {

using logging::display;
using logging::number;
using logging::outside_display;
using logging::text;

constexpr std::string_view kDisabled =
    "updater disabled: DOVREL_UPDATER_PUBLIC_KEY / DOVREL_UPDATER_ENDPOINTS not configured";

// How long a restart waits for the log lines still queued, which would be lost with the
// process image.
constexpr std::chrono::seconds kRestartLogFlush{2};

// Clears the flag when the run ends, on every path past the guard.
struct ReleaseOnEnd {
  UpdateInFlight& flag;
  ~ReleaseOnEnd() { flag.store(false, std::memory_order_seq_cst); }
};

// The steps past the guard, each of the component's steps on the blocking pool.
asio::awaitable<Status> update(const AppHandle& app, std::vector<Url> endpoints,
                               std::string_view trigger) {
  runtime::Runtime& runtime = *app.runtime;
  const std::shared_ptr<UpdateComponent> component = app.component;

  UpdaterSettings settings{std::string(trim_white_space(app.public_key)), std::move(endpoints),
                           std::string(app.version)};
  auto make = [component, settings = std::move(settings)]() mutable {
    return component->make_updater(std::move(settings));
  };
  // A step that the blocking pool did not run to its end reports why as its error.
  auto making = runtime.run_fallible(std::move(make));
  Result<std::unique_ptr<Updater>> made = co_await std::move(making);
  // Shared with the blocking steps, which may outlive this coroutine when its task ends.
  const std::shared_ptr<Updater> updater = DOVREL_CO_TRY(std::move(made));

  auto check = [updater] { return updater->check(); };
  auto checking = runtime.run_fallible(std::move(check));
  Result<std::optional<AvailableUpdate>> checked = co_await std::move(checking);
  std::optional<AvailableUpdate> available = DOVREL_CO_TRY(std::move(checked));
  if (!available) {
    logging::info(kUpdaterLogTarget, "no update available", {text("trigger", trigger)});
    co_return Status{};
  }
  // The version is the update server's text.
  const std::string version = std::move(available->version);
  auto is_unstartable = [component, data_dir = app.data_dir, running = std::string(app.version),
                         version]() -> Result<bool> {
    if (component->is_unstartable(version))
      return true;
    if (data_dir.empty())
      return false;
    auto remembered = remembered_unstartable(data_dir, running);
    if (!remembered) {
      logging::warn(kUpdaterLogTarget,
                    "the record of an update that could not be started is unreadable and "
                    "counts as none",
                    {display("path", (data_dir / kUnstartableUpdateFile).string()),
                     display("error", remembered.error())});
      return false;
    }
    return *remembered == version;
  };
  auto looking_up = runtime.run_fallible(std::move(is_unstartable));
  const Result<bool> known_unstartable = co_await std::move(looking_up);
  if (DOVREL_CO_TRY(known_unstartable)) {
    logging::info(kUpdaterLogTarget,
                  "update skipped: this version was installed and could not be started",
                  {text("trigger", trigger), outside_display("version", version)});
    co_return Status{};
  }
  logging::info(kUpdaterLogTarget, "update available; downloading and installing",
                {text("trigger", trigger), outside_display("version", version)});

  auto download = [updater, trigger] {
    std::uint64_t downloaded = 0;
    const ChunkCallback on_chunk = [&downloaded, trigger](std::uint64_t length,
                                                          std::optional<std::uint64_t> total) {
      downloaded += length;
      if (total) {
        logging::info(kUpdaterLogTarget, "update download progress",
                      {text("trigger", trigger), number("downloaded", downloaded),
                       number("content_length", *total)});
      } else {
        logging::info(kUpdaterLogTarget, "update download progress",
                      {text("trigger", trigger), number("downloaded", downloaded)});
      }
    };
    Status downloaded_package = updater->download(on_chunk);
    if (!downloaded_package)
      return downloaded_package;
    logging::info(kUpdaterLogTarget, "update download finished", {text("trigger", trigger)});
    return updater->verify();
  };
  auto downloading = runtime.run_fallible(std::move(download));
  Status fetched = co_await std::move(downloading);
  if (!fetched)
    co_return fetched;

  auto install = [updater] { return updater->install(); };
  auto installing = runtime.run_fallible(std::move(install));
  Status installed = co_await std::move(installing);
  if (!installed)
    co_return installed;

  logging::info(kUpdaterLogTarget, "update installed; restarting app", {text("trigger", trigger)});
  // Once the agent has begun to end (Quit, a stop signal, the display gone), that end goes on
  // and the installed program is left whole for the next start: nothing is started or put
  // back, and the run says nothing more, so that the end's own line is the last of the log.
  auto restart = [component, end_gate = app.end_gate]() -> Status {
    logging::flush_installed_logger(kRestartLogFlush);
    Status restarted;
    const auto exec = [&] { restarted = component->restart(); };
    if (end_gate == nullptr)
      exec();
    else
      end_gate->unless_begun(exec);
    return restarted;
  };
  auto restarting = runtime.run_fallible(std::move(restart));
  Status restarted = co_await std::move(restarting);
  if (restarted)
    co_return restarted;

  // The installed program cannot run here: the agent goes on with the program it was
  // started from, and neither this process nor a later one installs the same one again.
  // The program is put back first: until then, a crash would leave no agent that starts.
  component->mark_unstartable(version);
  auto put_back = [updater] { return updater->put_back_previous(); };
  auto putting_back = runtime.run_fallible(std::move(put_back));
  const Status restored = co_await std::move(putting_back);
  if (restored) {
    logging::info(kUpdaterLogTarget,
                  "the updated program could not be started; the previous program was put back",
                  {text("trigger", trigger), display("error", restarted.error())});
  } else {
    logging::warn(kUpdaterLogTarget,
                  "the updated program could not be started and the previous program could not "
                  "be put back",
                  {text("trigger", trigger), display("error", restored.error())});
  }
  if (!app.data_dir.empty()) {
    auto remember = [data_dir = app.data_dir, version] {
      return remember_unstartable(data_dir, version);
    };
    auto remembering = runtime.run_fallible(std::move(remember));
    if (const Status remembered = co_await std::move(remembering); !remembered) {
      logging::warn(kUpdaterLogTarget,
                    "a later start may install the update that could not be started again",
                    {text("trigger", trigger), display("error", remembered.error())});
    }
  }
  co_return restarted;
}

}  // namespace

std::string_view built_in_public_key() {
  return config::kUpdaterPublicKey;
}

std::string_view built_in_endpoints() {
  return config::kUpdaterEndpoints;
}

std::string_view built_in_version() {
  return config::kVersion;
}

std::string_view trigger_text(UpdateTrigger trigger) {
  switch (trigger) {
    case UpdateTrigger::startup:
      return "startup";
    case UpdateTrigger::tray_menu:
      return "tray_menu";
  }
  fatal("unknown update trigger");
}

std::vector<Url> parse_endpoints(std::string_view text) {
  std::vector<Url> urls;
  while (true) {
    const auto end = text.find_first_of("\n,;");
    const std::string_view piece = trim_white_space(text.substr(0, end));
    if (!piece.empty()) {
      if (auto url = Url::parse(piece))
        urls.push_back(*std::move(url));
    }
    if (end == std::string_view::npos)
      return urls;
    text.remove_prefix(end + 1);
  }
}

asio::awaitable<Status> run_update_check(AppHandle app, std::shared_ptr<UpdateInFlight> in_flight,
                                         UpdateTrigger trigger) {
  if (app.runtime == nullptr || !app.component)
    fatal("an update run needs the application's runtime and update component");
  const std::string_view trigger_name = trigger_text(trigger);
  if (trim_white_space(app.public_key).empty()) {
    logging::info(kUpdaterLogTarget, kDisabled, {text("trigger", trigger_name)});
    co_return Status{};
  }
  std::vector<Url> endpoints = parse_endpoints(app.endpoints);
  if (endpoints.empty()) {
    logging::info(kUpdaterLogTarget, kDisabled, {text("trigger", trigger_name)});
    co_return Status{};
  }
  bool expected = false;
  if (!in_flight->compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    // The flag belongs to the run in flight, which clears it.
    logging::info(kUpdaterLogTarget,
                  "update check skipped: another update run is already in flight",
                  {text("trigger", trigger_name)});
    co_return Status{};
  }
  const ReleaseOnEnd release{*in_flight};
  logging::info(kUpdaterLogTarget, "checking for signed updates",
                {text("trigger", trigger_name), display("endpoints", debug_form(endpoints))});
  auto updating = update(app, std::move(endpoints), trigger_name);
  co_return co_await std::move(updating);
}

}  // namespace dovrel::updater
