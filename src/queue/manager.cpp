/*
 * Keeps one worker per registered printer and runs job operations against the store as runtime
 * steps. enqueue resolves a role to a printer, inserts the job and wakes that printer's worker.
 * cancel, lookup and history each run a single store call. sync_workers reconciles the worker map
 * with the registry, starting and stopping workers. The steps capture the store and worker map by
 * shared pointer, not the manager itself.
 */
#include "queue/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "logging/log.hpp"

// As in the worker, awaitables are named before they are awaited (g++ 12 destroys
// temporaries of a co_await expression twice).

namespace dovrel::queue {

QueueManager::QueueManager(runtime::Runtime& runtime, std::shared_ptr<JobStore> store,
                           std::shared_ptr<printers::PrinterRegistry> registry,
                           JobStatusSink publish, WorkerOptions worker_options)
    : runtime_(runtime),
      store_(std::move(store)),
      registry_(std::move(registry)),
      publish_(std::move(publish)),
      worker_options_(worker_options) {}

// Every worker is told to stop and its task is aborted before the store, registry and sink are
// released.
QueueManager::~QueueManager() {
  {
    std::lock_guard lock(workers_->mutex);
    for (const auto& [printer_id, handle] : workers_->handles) {
      handle.stop->notify();
      handle.task.abort();
    }
  }
  // This drops only the manager's reference, because running steps hold their own copies of the
  // store pointer.
  store_.reset();
  registry_.reset();
  publish_ = nullptr;
  // The map is locked again to clear the handles, which drops the signals and task handles after
  // the aborts.
  std::lock_guard lock(workers_->mutex);
  workers_->handles.clear();
}

// An unknown printer id wakes nothing, e.g. when sync_workers has removed that worker since the
// insert.
void WorkerMap::wake(std::string_view printer_id) {
  std::lock_guard lock(mutex);
  if (const auto found = handles.find(printer_id); found != handles.end()) {
    found->second.wake->notify();
  }
}

namespace {

std::optional<printers::PrinterEntry> printer_for_role(const printers::PrinterRegistry& registry,
                                                       std::string_view role) {
  // The first entry whose role matches wins, so two printers that share a role send every job to
  // the earlier one.
  for (printers::PrinterEntry& entry : registry.snapshot()) {
    if (entry.role == role) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<Inserted>> QueueManager::enqueue(std::string role,
                                                        std::vector<std::uint8_t> bytes,
                                                        std::optional<std::string> idempotency_key,
                                                        std::optional<std::string> job_kind) {
  // The role is resolved once, at enqueue time, and the job is stored against that printer's id.
  const std::optional<printers::PrinterEntry> printer = printer_for_role(*registry_, role);
  if (!printer) {
    co_return fail(fmt::format("no printer is registered for role '{}'", role));
  }

  // The step takes ownership of the job's data and copies the shared pointers, so it does not
  // depend on this coroutine frame.
  auto insert_step = [store = store_, workers = workers_, printer_id = printer->id,
                      role = std::move(role), key = std::move(idempotency_key),
                      bytes = std::move(bytes), kind = std::move(job_kind)] {
    auto inserted = store->insert_or_existing(printer_id, role, key, bytes, kind);
    // The worker is woken from here rather than once this task has resumed, so that it can
    // claim the job at once. A caller that stopped waiting meanwhile wakes nobody.
    if (inserted && runtime::step_still_awaited()) {
      workers->wake(printer_id);
    }
    return inserted;
  };
  auto inserting = runtime_.run_fallible(std::move(insert_step), "enqueue");
  co_return co_await std::move(inserting);
}

asio::awaitable<Result<bool>> QueueManager::cancel_queued_job(std::string job_id) {
  auto cancel_step = [store = store_, job_id = std::move(job_id)] {
    // The store's answer is passed through unchanged; no worker is woken or stopped on cancel.
    return store->cancel_queued_job(job_id);
  };
  auto cancelling = runtime_.run_fallible(std::move(cancel_step), "cancel");
  co_return co_await std::move(cancelling);
}

asio::awaitable<Result<std::optional<JobRecord>>> QueueManager::get_job(std::string job_id) {
  auto get_step = [store = store_, job_id = std::move(job_id)] { return store->get_job(job_id); };
  auto getting = runtime_.run_fallible(std::move(get_step), "get_job");
  co_return co_await std::move(getting);
}

asio::awaitable<Result<std::vector<JobRecord>>> QueueManager::list_history(
    std::optional<std::string> printer_id, std::uint32_t limit) {
  // The limit and the optional printer filter go to the store unchanged.
  auto list_step = [store = store_, printer_id = std::move(printer_id), limit] {
    return store->list_history(printer_id, limit);
  };
  auto listing = runtime_.run_fallible(std::move(list_step), "list_history");
  co_return co_await std::move(listing);
}

asio::awaitable<void> QueueManager::recover_stuck_jobs() {
  // This uses run_blocking, so the outer Result reports a failed task and the inner one the
  // store's error. Both are logged and swallowed.
  auto recover_step = [store = store_] { return store->recover_stuck_jobs(); };
  auto recovering = runtime_.run_blocking(std::move(recover_step));
  Result<Result<std::vector<JobRecord>>> recovered = co_await std::move(recovering);
  if (!recovered) {
    logging::error(kManagerLogTarget, "recovery task panicked",
                   {logging::display("error", recovered.error())});
    co_return;
  }
  if (!*recovered) {
    logging::error(kManagerLogTarget, "failed to check for stuck print jobs at startup",
                   {logging::display("error", recovered->error())});
    co_return;
  }
  // Each recovered job is only logged here; no status is published and no worker is woken.
  for (const JobRecord& job : **recovered) {
    logging::warn(
        kManagerLogTarget,
        "recovered a job left 'printing' by an unclean shutdown \u2014 requeued for retry "
        "(may reprint a duplicate if it had actually already reached the printer)",
        {logging::display("job_id", job.id), logging::display("printer_id", job.printer_id)});
  }
}

void QueueManager::sync_workers() {
  std::lock_guard lock(workers_->mutex);
  auto& workers = workers_->handles;
  // Taken with the worker map locked, so that concurrent calls apply one after the other
  // and the last one works from the registry as it then stands.
  std::vector<std::string> registered;
  for (printers::PrinterEntry& entry : registry_->snapshot()) {
    registered.push_back(std::move(entry.id));
  }
  // The set is used to find removals, and the vector keeps registry order for starting new
  // workers.
  const std::unordered_set<std::string> wanted(registered.begin(), registered.end());

  for (auto it = workers.begin(); it != workers.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    // Not aborted: the worker finishes its printer's due jobs and ends at its next wait.
    it->second.stop->notify();
    logging::info(kManagerLogTarget, "stopping print queue worker for removed printer",
                  {logging::display("printer_id", it->first)});
    // Erasing drops the map's handle but not the task, which ends after the stop notice.
    it = workers.erase(it);
  }

  // Printers that already have a worker keep it; only new ids get one.
  for (const std::string& printer_id : registered) {
    if (workers.contains(printer_id)) {
      continue;
    }
    // Each worker gets two signals: wake means a job may be due, and stop ends the worker.
    auto wake = std::make_shared<runtime::WakeSignal>();
    auto stop = std::make_shared<runtime::WakeSignal>();
    // On the pool: a worker goes from blocking step to blocking step.
    runtime::TaskHandle task = runtime_.spawn_on_pool(
        run_worker(runtime_, printer_id, store_, registry_, wake, stop, publish_, worker_options_));
    workers.emplace(printer_id, WorkerHandle{std::move(wake), std::move(stop), std::move(task)});
  }
}

std::vector<std::string> QueueManager::worker_printer_ids() const {
  // The ids are a copy taken under the lock and may be stale as soon as this returns.
  std::lock_guard lock(workers_->mutex);
  std::vector<std::string> ids;
  for (const auto& [printer_id, handle] : workers_->handles) {
    ids.push_back(printer_id);
  }
  return ids;
}

}  // namespace dovrel::queue
