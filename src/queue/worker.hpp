#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "printers/registry.hpp"
#include "printers/types.hpp"
#include "queue/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake_signal.hpp"

namespace dovrel::queue {

namespace asio = boost::asio;

inline constexpr std::string_view kWorkerLogTarget = "dovrel_print_agent_lib::queue::worker";

// Takes every job once a worker has recorded its outcome and read it back. The composition
// root makes it the "job_status" broadcast to the pages; the queue knows nothing of them.
using JobStatusSink = std::function<void(const JobRecord&)>;

// The last error of a job whose printer left the registry before it was sent.
inline constexpr std::string_view kPrinterGoneError = "printer is no longer registered";

struct WorkerOptions {
  // How long an idle worker waits for a wake-up before it claims again, which is how a
  // job waiting for its retry is picked up once due.
  runtime::Clock::duration idle_wait = std::chrono::seconds(1);
};

// The back-off before the next try after attempt number `attempt` (1 for the first) has
// failed, in whole seconds: 5, 15, 45, 135, then 300 for every later one.
std::uint64_t retry_delay_secs(std::uint32_t attempt);

// The body of one printer's worker task: claims the printer's due jobs oldest first,
// sends each to the printer's current target, records the outcome and publishes it; waits
// for `wake`, the idle timer or `stop` when nothing is due. Ends only through `stop` (seen
// in the idle wait) or by being aborted. `runtime` must outlive the task.
asio::awaitable<void> run_worker(runtime::Runtime& runtime, std::string printer_id,
                                 std::shared_ptr<JobStore> store,
                                 std::shared_ptr<printers::PrinterRegistry> registry,
                                 std::shared_ptr<runtime::WakeSignal> wake,
                                 std::shared_ptr<runtime::WakeSignal> stop, JobStatusSink publish,
                                 WorkerOptions options = {});

// One failed attempt of a claimed job: logs it with its back-off, records it in the store
// and logs a final failure. `attempts` is the count read at the claim.
asio::awaitable<void> handle_send_failure(runtime::Runtime& runtime, std::string printer_id,
                                          std::shared_ptr<JobStore> store, std::string job_id,
                                          std::string error, std::uint32_t attempts);

// Blocking: one transport for the target, all the bytes through it, the transport released.
Status send_job(const printers::PrinterTarget& target, std::span<const std::uint8_t> bytes);

// Blocking: fails the job for good with kPrinterGoneError; the outcome is not reported.
void fail_removed_printer_job(JobStore& store, std::string_view job_id);

// Reads the job back and hands it to `publish`; a job that cannot be read is not published.
asio::awaitable<void> publish_job_status(runtime::Runtime& runtime, std::shared_ptr<JobStore> store,
                                         std::string job_id, const JobStatusSink& publish);

}  // namespace dovrel::queue
