/*
 * Runs one printer's print queue. run_worker loops: it claims the next due job through a blocking
 * store call, or, when nothing is claimed, waits on the wake signal, the idle timer or stop.
 * deliver looks up the printer's current target and sends the bytes off the executor, then either
 * marks the job a success or passes the error to handle_send_failure. That function schedules the
 * retry with retry_delay_secs. After every delivery, publish_job_status reads the job back and
 * hands it to the sink.
 */
#include "queue/worker.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "logging/log.hpp"
#include "printers/transport.hpp"

// Every awaitable below is built into a named variable before it is awaited: g++ 12
// destroys temporaries with destructors (lambdas, shared_ptr copies) of a co_await
// expression twice.

namespace dovrel::queue {

namespace {

logging::Field printer_field(std::string_view printer_id) {
  return logging::display("printer_id", printer_id);
}

logging::Field job_field(std::string_view job_id) {
  return logging::display("job_id", job_id);
}

// The attempt number of the try after `attempts` recorded failures.
std::uint32_t next_attempt(std::uint32_t attempts) {
  // Saturates rather than wrapping, so a counter at its maximum never turns back into attempt 0;
  // for example, 0 recorded failures gives attempt 1.
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

// Sends one claimed job to the printer's current target and records the outcome.
asio::awaitable<void> deliver(runtime::Runtime& runtime, const std::string& printer_id,
                              const std::shared_ptr<JobStore>& store,
                              const printers::PrinterRegistry& registry, ClaimedJob job) {
  // The registry is consulted at each delivery, so a target changed after the job was queued is
  // the one used. A printer removed since the claim fails the job at once instead of retrying.
  std::optional<printers::PrinterEntry> entry = registry.find(printer_id);
  if (!entry) {
    logging::warn(kWorkerLogTarget, "printer no longer registered, failing job",
                  {printer_field(printer_id), job_field(job.id)});
    auto fail_step = [store, job_id = job.id] { fail_removed_printer_job(*store, job_id); };
    auto failing = runtime.run_blocking(std::move(fail_step));
    (void)co_await std::move(failing);
    co_return;
  }

  // The logged attempt is the one about to be made, one past the failures recorded at the claim.
  logging::info(kWorkerLogTarget, "sending print job",
                {printer_field(printer_id), job_field(job.id),
                 logging::number("attempt", next_attempt(job.attempts))});
  // The bytes are not needed after the send, so they move into it rather than copy.
  auto send_step = [target = std::move(entry->target), bytes = std::move(job.bytes)] {
    return send_job(target, bytes);
  };
  auto sending = runtime.run_fallible(std::move(send_step), "send");
  Status sent = co_await std::move(sending);

  if (sent) {
    logging::info(kWorkerLogTarget, "print job delivered successfully",
                  {printer_field(printer_id), job_field(job.id)});
    // A failed success write is not retried or logged here.
    auto success_step = [store, job_id = job.id] { (void)store->mark_success(job_id); };
    auto marking = runtime.run_blocking(std::move(success_step));
    (void)co_await std::move(marking);
    co_return;
  }

  // Passes the claimed count unchanged; handle_send_failure adds one itself.
  auto handling = handle_send_failure(runtime, printer_id, store, job.id, std::move(sent.error()),
                                      job.attempts);
  co_await std::move(handling);
}

}  // namespace

std::uint64_t retry_delay_secs(std::uint32_t attempt) {
  constexpr std::uint64_t base_secs = 5;
  constexpr std::uint64_t cap_secs = 300;
  // Attempts 0 and 1 both wait the base 5 seconds.
  if (attempt < 2) {
    return base_secs;
  }
  // Each attempt past the first triples the delay: attempt 3 gives k = 2 and power 9, so 45
  // seconds. Capping k at 8 bounds the loop at 8 iterations.
  const std::uint32_t k = std::min<std::uint32_t>(attempt - 1, 8);
  std::uint32_t power = 1;
  for (std::uint32_t i = 0; i < k; ++i) {
    power = power > std::numeric_limits<std::uint32_t>::max() / 3
                ? std::numeric_limits<std::uint32_t>::max()
                : power * 3;
  }
  // Attempt 4 gives 135; attempt 5 gives 5 * 81 = 405, which is clamped to 300.
  return std::min(base_secs * power, cap_secs);
}

Status send_job(const printers::PrinterTarget& target, std::span<const std::uint8_t> bytes) {
  // A fresh transport is made for each send and released when this returns.
  auto transport = printers::transport_for(target);
  return transport->send(bytes);
}

void fail_removed_printer_job(JobStore& store, std::string_view job_id) {
  (void)store.fail_job_now(job_id, kPrinterGoneError);
}

asio::awaitable<void> publish_job_status(runtime::Runtime& runtime, std::shared_ptr<JobStore> store,
                                         std::string job_id, const JobStatusSink& publish) {
  auto read_step = [store, job_id] { return store->get_job(job_id); };
  // Neither a failed read nor one that did not complete is reported.
  auto reading = runtime.run_fallible(std::move(read_step));
  Result<std::optional<JobRecord>> read = co_await std::move(reading);
  // Publishes only when the step succeeded and the job still exists.
  if (read && *read) {
    publish(**read);
  }
}

asio::awaitable<void> handle_send_failure(runtime::Runtime& runtime, std::string printer_id,
                                          std::shared_ptr<JobStore> store, std::string job_id,
                                          std::string error, std::uint32_t attempts) {
  const std::uint32_t attempt = next_attempt(attempts);
  const std::uint64_t delay_secs = retry_delay_secs(attempt);
  // Worked example: with 2 recorded failures this is attempt 3, a 45-second delay, so the next try
  // is due at now + 45000 ms.
  const std::int64_t next_attempt_at_ms = now_ms() + static_cast<std::int64_t>(delay_secs) * 1000;
  logging::warn(kWorkerLogTarget, "print job attempt failed",
                {printer_field(printer_id), job_field(job_id), logging::number("attempt", attempt),
                 logging::display("error", error), logging::number("retry_in_secs", delay_secs)});

  // The warning above must be logged before `error` is moved into the step.
  auto record_step = [store, job_id, error = std::move(error), next_attempt_at_ms] {
    return store->record_failure(job_id, error, next_attempt_at_ms);
  };
  // Only a final failure is reported; errors and steps that did not complete are not.
  auto recording = runtime.run_fallible(std::move(record_step));
  Result<JobStatus> recorded = co_await std::move(recording);
  // Only the store decides when retries are exhausted; this just reports its verdict.
  if (recorded && *recorded == JobStatus::failed) {
    logging::error(
        kWorkerLogTarget, "print job permanently failed after exhausting retries",
        {printer_field(printer_id), job_field(job_id), logging::number("attempts", attempt)});
  }
}

asio::awaitable<void> run_worker(runtime::Runtime& runtime, std::string printer_id,
                                 std::shared_ptr<JobStore> store,
                                 std::shared_ptr<printers::PrinterRegistry> registry,
                                 std::shared_ptr<runtime::WakeSignal> wake,
                                 std::shared_ptr<runtime::WakeSignal> stop, JobStatusSink publish,
                                 WorkerOptions options) {
  logging::info(kWorkerLogTarget, "print queue worker started", {printer_field(printer_id)});
  for (;;) {
    auto claim_step = [store, printer_id] { return store->claim_next(printer_id); };
    auto claiming = runtime.run_blocking(std::move(claim_step));
    // The outer result fails when the step itself did not complete; the inner one fails when the
    // store query did.
    Result<Result<std::optional<ClaimedJob>>> claimed = co_await std::move(claiming);

    std::optional<ClaimedJob> job;
    if (!claimed) {
      logging::error(kWorkerLogTarget, "print queue worker's claim task panicked",
                     {printer_field(printer_id), logging::display("error", claimed.error())});
    } else if (!*claimed) {
      logging::error(kWorkerLogTarget, "failed to query the print queue",
                     {printer_field(printer_id), logging::display("error", claimed->error())});
    } else {
      job = std::move(**claimed);
    }

    // A claim error also falls through to the idle wait, so a failing store is retried after
    // idle_wait instead of in a tight loop.
    if (!job) {
      auto waiting = runtime::idle_wait(wake, options.idle_wait, stop);
      // This is the loop's only exit.
      if (co_await std::move(waiting) == runtime::IdleOutcome::Stopped) {
        logging::info(kWorkerLogTarget, "print queue worker stopping", {printer_field(printer_id)});
        co_return;
      }
      continue;
    }

    // The id is copied out before the job is moved into deliver, because publishing needs it
    // afterwards.
    std::string job_id = job->id;
    auto delivering = deliver(runtime, printer_id, store, *registry, std::move(*job));
    co_await std::move(delivering);
    job.reset();
    auto publishing = publish_job_status(runtime, store, std::move(job_id), publish);
    co_await std::move(publishing);
  }
}

}  // namespace dovrel::queue
