/*
 * Maps each command name to its handler and to where it runs, runs the call there and turns its
 * result into a compact JSON reply. Synchronous handlers run either inline or on one of two
 * strands over the runtime's blocking executor, so printer commands run one after another, and so
 * do pairing commands, apart from each other. Task handlers are coroutines spawned on the runtime.
 * The table's handler kinds are checked against their places at compile time. Anything run later
 * gets its own copies of the context, arguments and reply.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <iterator>
#include <utility>
#include <vector>

#include "app/job_commands.hpp"
#include "app/printer_commands.hpp"
#include "core/fatal.hpp"
#include "json/write.hpp"
#include "pairing/qr.hpp"
#include "queue/job.hpp"

// g++ 12 takes Asio's coroutine frame allocator, whose operator new and delete do match,
// for a mismatched pair once it inlines them into a large enough frame: a known false
// positive of -Wmismatched-new-delete with coroutine promise allocators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dovrel::app {

namespace {

using Json = nlohmann::ordered_json;

// Only called after failure() is set; it dereferences that optional.
Result<Json> refused(const CommandInput& input) {
  return fail(*input.failure());
}

// An error passes through unchanged; a value is converted by to_json.
template <class T, class ToJson>
Result<Json> as_json(Result<T> result, ToJson&& to_json) {
  if (!result)
    return fail(std::move(result.error()));
  return std::forward<ToJson>(to_json)(*result);
}

// Success becomes JSON null, the reply of commands that return nothing.
Result<Json> as_null(Status status) {
  if (!status)
    return fail(std::move(status.error()));
  return Json(nullptr);
}

Json pairing_code_view_to_json(const pairing::PairingCodeView& view) {
  Json json = Json::object();
  json["pairingCode"] = view.pairing_code;
  json["expiresAtMs"] = view.expires_at_ms;
  return json;
}

Json paired_device_views_to_json(const std::vector<pairing::PairedDeviceView>& views) {
  Json list = Json::array();
  for (const pairing::PairedDeviceView& view : views) {
    Json json = Json::object();
    json["deviceId"] = view.device_id;
    json["label"] = view.label;
    json["cafeId"] = json::optional_text(view.cafe_id);
    json["shopId"] = json::optional_text(view.shop_id);
    json["createdAtMs"] = view.created_at_ms;
    json["lastUsedAtMs"] = view.last_used_at_ms;
    list.push_back(std::move(json));
  }
  return list;
}

Json job_records_to_json(const std::vector<queue::JobRecord>& jobs) {
  Json list = Json::array();
  for (const queue::JobRecord& job : jobs)
    list.push_back(queue::serialize_job_record(job));
  return list;
}

// ---- commands that run to their end where they are called ------------------------------

Result<Json> add_printer_command(CommandInput& input) {
  auto registry = input.registry();
  auto statuses = input.status_manager();
  auto manager = input.queue();
  std::string role = input.text("role");
  std::string label = input.text("label");
  printers::PrinterTarget target = input.printer_target("target");
  // Every value is requested before this single check; the shared pointers are dereferenced only
  // after it, since a failed request returns null.
  if (input.failure())
    return refused(input);
  return as_json(app::add_printer(*registry, *statuses, *manager, std::move(role), std::move(label),
                                  std::move(target)),
                 printer_view_to_json);
}

Result<Json> update_printer_command(CommandInput& input) {
  auto registry = input.registry();
  auto statuses = input.status_manager();
  std::string id = input.text("id");
  std::string label = input.text("label");
  printers::PrinterTarget target = input.printer_target("target");
  if (input.failure())
    return refused(input);
  return as_json(app::update_printer(*registry, *statuses, id, std::move(label), std::move(target)),
                 printer_view_to_json);
}

Result<Json> remove_printer_command(CommandInput& input) {
  auto registry = input.registry();
  auto manager = input.queue();
  std::string id = input.text("id");
  if (input.failure())
    return refused(input);
  return as_null(app::remove_printer(*registry, *manager, id));
}

Result<Json> list_printers_command(CommandInput& input) {
  auto registry = input.registry();
  auto statuses = input.status_manager();
  if (input.failure())
    return refused(input);
  return printer_views_to_json(app::list_printers(*registry, *statuses));
}

Result<Json> check_printer_now_command(CommandInput& input) {
  auto registry = input.registry();
  auto statuses = input.status_manager();
  std::string id = input.text("id");
  if (input.failure())
    return refused(input);
  return as_json(printers::check_printer_now(*registry, *statuses, id),
                 printers::status_to_command_json);
}

// Always fails with the fixed not-implemented text, whatever the arguments.
Result<Json> discover_usb_printers_command(CommandInput&) {
  return fail(std::string(kDiscoveryNotImplemented));
}

Result<Json> start_pairing_command(CommandInput& input) {
  auto store = input.store();
  if (input.failure())
    return refused(input);
  // Generating a code has no error path here; its view is the reply.
  return pairing_code_view_to_json(store->generate_pairing_code());
}

Result<Json> generate_pairing_qr_command(CommandInput& input) {
  std::string code = input.text("pairingCode");
  const std::int64_t expires_at_ms = input.i64("expiresAtMs");
  if (input.failure())
    return refused(input);
  // The data URL is sent as a plain JSON string.
  return as_json(pairing::pairing_qr_data_url(code, expires_at_ms),
                 [](const std::string& url) { return Json(url); });
}

Result<Json> list_paired_devices_command(CommandInput& input) {
  auto store = input.store();
  if (input.failure())
    return refused(input);
  return paired_device_views_to_json(store->paired_device_views());
}

Result<Json> revoke_device_command(CommandInput& input) {
  auto store = input.store();
  std::string device_id = input.text("deviceId");
  if (input.failure())
    return refused(input);
  return as_null(store->revoke_paired_device(device_id));
}

// ---- task commands ----------------------------------------------------------------------
// Awaitables are named before they are awaited: g++ 12 destroys temporaries of a co_await
// expression twice.

asio::awaitable<Result<Json>> print_test_receipt_command(CommandInput& input) {
  auto manager = input.queue();
  std::optional<std::string> role = input.optional_text("printerRole");
  if (input.failure())
    co_return refused(input);
  auto printing = app::print_test_receipt(std::move(manager), std::move(role));
  Result<queue::JobRecord> job = co_await std::move(printing);
  // The printed test job is serialized the same way as each job history entry.
  co_return as_json(std::move(job), queue::serialize_job_record);
}

asio::awaitable<Result<Json>> list_job_history_command(CommandInput& input) {
  auto manager = input.queue();
  std::optional<std::string> printer_id = input.optional_text("printerId");
  // An absent limit stays nullopt and is passed on as such.
  std::optional<std::uint32_t> limit = input.optional_u32("limit");
  if (input.failure())
    co_return refused(input);
  auto listing = app::list_job_history(std::move(manager), std::move(printer_id), limit);
  Result<std::vector<queue::JobRecord>> jobs = co_await std::move(listing);
  co_return as_json(std::move(jobs), job_records_to_json);
}

asio::awaitable<Result<Json>> cancel_print_job_command(CommandInput& input) {
  auto manager = input.queue();
  std::string job_id = input.text("jobId");
  if (input.failure())
    co_return refused(input);
  auto cancelling = app::cancel_print_job(std::move(manager), std::move(job_id));
  Result<bool> cancelled = co_await std::move(cancelling);
  if (!cancelled)
    co_return fail(std::move(cancelled.error()));
  // The cancel result is sent as JSON true or false.
  co_return Json(*cancelled);
}

// Lookup is a linear search by name, so with a duplicate name the first row wins; command_names
// lists the rows in this order.
constexpr CommandRow kCommands[] = {
    {"add_printer", RunsOn::PrinterLane, &add_printer_command},
    {"update_printer", RunsOn::PrinterLane, &update_printer_command},
    {"remove_printer", RunsOn::PrinterLane, &remove_printer_command},
    {"list_printers", RunsOn::PrinterLane, &list_printers_command},
    {"check_printer_now", RunsOn::PrinterLane, &check_printer_now_command},
    {"discover_usb_printers", RunsOn::AtOnce, &discover_usb_printers_command},
    {"print_test_receipt", RunsOn::RuntimeTask, &print_test_receipt_command},
    {"list_job_history", RunsOn::RuntimeTask, &list_job_history_command},
    {"cancel_print_job", RunsOn::RuntimeTask, &cancel_print_job_command},
    {"start_pairing", RunsOn::PairingLane, &start_pairing_command},
    {"generate_pairing_qr", RunsOn::AtOnce, &generate_pairing_qr_command},
    {"list_paired_devices", RunsOn::PairingLane, &list_paired_devices_command},
    {"revoke_device", RunsOn::PairingLane, &revoke_device_command},
};

// A synchronous handler marked RuntimeTask, or a task handler marked any other place, fails the
// static_assert; without it std::get in dispatch_command would throw std::bad_variant_access.
constexpr bool handlers_match_places() {
  for (const CommandRow& row : kCommands) {
    const bool task = std::holds_alternative<TaskCommand>(row.handler);
    if (task != (row.runs == RunsOn::RuntimeTask))
      return false;
  }
  return true;
}
static_assert(handlers_match_places());

// The error passes through; a value is written as compact JSON text.
Result<std::string> to_reply(Result<Json> result) {
  if (!result)
    return fail(std::move(result.error()));
  return json::write_compact(*result);
}

// Built at compile time from the table, in table order.
constexpr auto kCommandNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (std::size_t i = 0; i < names.size(); ++i)
    names[i] = kCommands[i].name;
  return names;
}();

Result<std::string> run_sync_command(SyncCommand command, std::string_view name,
                                     const ws_server::AgentContext* context,
                                     const shell::CommandArgs& args) {
  // Runs synchronously, so referring to the caller's context and args is enough here.
  CommandInput input(name, context, args);
  return to_reply(command(input));
}

// Owns copies of everything the call needs: the dispatcher keeps nothing of it.
asio::awaitable<void> run_task_command(TaskCommand command, std::string_view name,
                                       std::shared_ptr<const ws_server::AgentContext> context,
                                       shell::CommandArgs args, shell::CommandReply reply) {
  // args is this coroutine's own copy, so the input's reference to it stays valid across the
  // co_await below.
  CommandInput input(name, context.get(), args);
  auto running = command(input);
  Result<Json> result = co_await std::move(running);
  // The reply is called once, after the handler's coroutine has finished.
  reply(to_reply(std::move(result)));
}

}  // namespace

// Two strands over the same blocking pool: each serializes its own commands, while the two lanes
// may run at the same time.
struct CommandLanes::Strands {
  asio::strand<asio::thread_pool::executor_type> printers;
  asio::strand<asio::thread_pool::executor_type> pairing;
};

CommandLanes::CommandLanes(runtime::Runtime& runtime)
    : runtime_(&runtime),
      strands_(std::make_shared<const Strands>(
          Strands{asio::make_strand(runtime.blocking_executor()),
                  asio::make_strand(runtime.blocking_executor())})) {}

// Only the two strand lanes are valid here; dispatch_command posts nothing else, so any other
// place is a fatal error.
void CommandLanes::post(RunsOn lane, std::function<void()> work) const {
  if (lane == RunsOn::PrinterLane) {
    asio::post(strands_->printers, std::move(work));
  } else if (lane == RunsOn::PairingLane) {
    asio::post(strands_->pairing, std::move(work));
  } else {
    fatal("a command was posted to a place that is not a lane");
  }
}

std::span<const CommandRow> command_table() {
  return kCommands;
}

std::span<const std::string_view> command_names() {
  return kCommandNames;
}

bool dispatch_command(std::shared_ptr<const ws_server::AgentContext> context,
                      const CommandLanes& lanes, const std::string& name,
                      const shell::CommandArgs& args, shell::CommandReply reply) {
  // An unknown name returns false without calling reply; answering it is left to the caller.
  const auto row = std::ranges::find(kCommands, std::string_view(name), &CommandRow::name);
  if (row == std::end(kCommands))
    return false;
  switch (row->runs) {
    case RunsOn::AtOnce:
      // AtOnce commands run on the caller's thread, and reply is called before dispatch returns.
      reply(run_sync_command(std::get<SyncCommand>(row->handler), row->name, context.get(), args));
      break;
    case RunsOn::PrinterLane:
    case RunsOn::PairingLane:
      // The row's name refers to the static table, so it stays valid in the posted work; context
      // and reply are moved in and args is copied.
      lanes.post(row->runs, [command = std::get<SyncCommand>(row->handler), name = row->name,
                             context = std::move(context), args, reply = std::move(reply)] {
        reply(run_sync_command(command, name, context.get(), args));
      });
      break;
    case RunsOn::RuntimeTask:
      // The coroutine takes the context and reply by move and its own copy of the arguments.
      lanes.runtime().spawn(run_task_command(std::get<TaskCommand>(row->handler), row->name,
                                             std::move(context), args, std::move(reply)));
      break;
  }
  return true;
}

shell::CommandHandler bind_dispatch_command(std::shared_ptr<const DispatchTargets> targets) {
  // Capturing targets keeps its context and lanes alive for as long as the handler exists.
  return [targets = std::move(targets)](const std::string& name, const shell::CommandArgs& args,
                                        shell::CommandReply reply) {
    return dispatch_command(targets->context, *targets->lanes, name, args, std::move(reply));
  };
}

}  // namespace dovrel::app
