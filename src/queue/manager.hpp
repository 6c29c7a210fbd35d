#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "printers/registry.hpp"
#include "queue/job.hpp"
#include "queue/store.hpp"
#include "queue/worker.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake_signal.hpp"

namespace dovrel::queue {

inline constexpr std::string_view kManagerLogTarget = "dovrel_print_agent_lib::queue::manager";

// The manager's hold on one running worker. Dropping it detaches the task, which runs on
// until it sees its stop signal.
struct WorkerHandle {
  std::shared_ptr<runtime::WakeSignal> wake;
  std::shared_ptr<runtime::WakeSignal> stop;
  runtime::TaskHandle task;
};

// The running workers, at most one per printer id, behind their mutex. Shared with the
// blocking steps of `enqueue`, which wake a printer's worker as soon as its job is stored.
struct WorkerMap {
  // Notifies the wake signal of the printer's worker, if it has one.
  void wake(std::string_view printer_id);

  std::mutex mutex;
  std::map<std::string, WorkerHandle, std::less<>> handles;
};

// The shared front of the print queue: submits, cancels, looks up and lists jobs (each
// store call as one step in the runtime's blocking pool) and keeps one worker running per
// registered printer. Hold it by std::shared_ptr; the runtime must outlive it.
class QueueManager {
 public:
  QueueManager(runtime::Runtime& runtime, std::shared_ptr<JobStore> store,
               std::shared_ptr<printers::PrinterRegistry> registry, JobStatusSink publish,
               WorkerOptions worker_options = {});
  // Stops and aborts every worker still in the map.
  ~QueueManager();
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // Stores a job for the printer with exactly this role (or finds the existing job of the
  // same idempotency key) and wakes that printer's worker.
  asio::awaitable<Result<Inserted>> enqueue(std::string role, std::vector<std::uint8_t> bytes,
                                            std::optional<std::string> idempotency_key,
                                            std::optional<std::string> job_kind);
  // True when a queued job was cancelled.
  asio::awaitable<Result<bool>> cancel_queued_job(std::string job_id);
  asio::awaitable<Result<std::optional<JobRecord>>> get_job(std::string job_id);
  // Newest first.
  asio::awaitable<Result<std::vector<JobRecord>>> list_history(
      std::optional<std::string> printer_id, std::uint32_t limit);

  // At start-up, before the first sync_workers: requeues the jobs an unclean shutdown
  // left printing. Outcomes are logged.
  asio::awaitable<void> recover_stuck_jobs();

  // Starts a worker for every registered printer without one and stops the workers of
  // printers no longer registered. Returns at once; callable from any thread.
  void sync_workers();

  // The printer ids that have a worker in the map, in id order. For diagnostics and tests.
  std::vector<std::string> worker_printer_ids() const;

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<JobStore> store_;
  std::shared_ptr<printers::PrinterRegistry> registry_;
  JobStatusSink publish_;
  WorkerOptions worker_options_;
  std::shared_ptr<WorkerMap> workers_ = std::make_shared<WorkerMap>();
};

}  // namespace dovrel::queue
