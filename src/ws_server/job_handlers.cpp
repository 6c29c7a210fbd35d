// The handlers of ping and of the printer and job messages: the web application's road
// into the print queue.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "logging/log.hpp"
#include "protocol/errors.hpp"
#include "protocol/job_message.hpp"
#include "protocol/message_types.hpp"
#include "protocol/payloads.hpp"
#include "protocol/printer_list.hpp"
#include "ws_server/handlers.hpp"

namespace dovrel::ws_server {

namespace {
namespace mt = protocol::message_type;
using logging::display;
}  // namespace

// Answers Pong under the request's id with an empty object payload; it awaits nothing, so it
// returns its outcome directly instead of as a coroutine.
HandlerOutcome handle_ping(const protocol::IncomingEnvelope& request) {
  return HandlerOutcome::reply(
      protocol::make_envelope(mt::kPong, request.id, nlohmann::json::object()));
}

// Builds one list element per registry entry, in the snapshot's order, awaiting each printer's
// status lookup in turn before moving to the next.
asio::awaitable<HandlerOutcome> handle_get_printers(const protocol::IncomingEnvelope& request,
                                                    const printers::PrinterRegistry& registry,
                                                    const printers::StatusManager& statuses) {
  // The registry's lock is held only while the snapshot is copied, the status map's only
  // inside each lookup: the two are never held together. A lookup during a status pass
  // waits for the pass to end, as this caller's task and not as a thread of the runtime.
  const printers::PrinterList snapshot = registry.snapshot();
  // Exactly one element per snapshot entry, so reserving the snapshot's size avoids any
  // reallocation.
  std::vector<nlohmann::json> elements;
  elements.reserve(snapshot.size());
  for (const printers::PrinterEntry& printer : snapshot) {
    auto looking_up = printers::status_of_async(statuses, printer.id);
    // Each status is read when its own lookup runs, after the snapshot was taken, so it reflects
    // that later moment.
    const printers::PrinterStatus status = co_await std::move(looking_up);
    elements.push_back(protocol::printer_list_element(
        printer.id, printer.role, printer.label, printers::kind_of(printer.target),
        printers::target_to_json(printer.target), printers::status_to_json(status)));
  }
  nlohmann::json payload = nlohmann::json::object();
  // The finished elements are handed over whole and become the payload's one "printers" member.
  payload["printers"] = protocol::serialize_printer_list(std::move(elements));
  co_return HandlerOutcome::reply(
      protocol::make_envelope(mt::kPrintersList, request.id, std::move(payload)));
}

// Three checks run in order, each answering with its own error code and stopping before the queue
// is touched: the payload fields, then strict base64, then a non-empty result.
asio::awaitable<HandlerOutcome> handle_print_job(const protocol::IncomingEnvelope& request,
                                                 const ConnectionState& state,
                                                 queue::QueueManager& queue) {
  auto payload = protocol::read_print_job_payload(request.payload);
  if (!payload) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kInvalidPrintJobFields));
  }
  auto bytes = base64_decode_strict(payload->bytes_base64);
  if (!bytes) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kInvalidBase64));
  }
  // Well-formed base64 that decodes to zero bytes is refused here, so the queue never receives an
  // empty job.
  if (bytes->empty()) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kNoBytesToSend));
  }

  // Named before awaiting: g++ 12 destroys temporaries of a co_await expression twice.
  auto enqueueing =
      queue.enqueue(std::move(payload->printer_role), std::move(*bytes),
                    std::move(payload->idempotency_key), std::move(payload->job_kind));
  Result<queue::Inserted> inserted = co_await std::move(enqueueing);
  // A failed Result means the queue refused the job; the reason is logged as outside text and also
  // sent to the page under kCodePrintJobFailed.
  if (!inserted) {
    logging::warn(kHandlersLogTarget, "print job submission rejected",
                  {display("connection_id", state.connection_id),
                   logging::outside_display("reason", inserted.error())});
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kCodePrintJobFailed, inserted.error()));
  }
  // The reply is kJobQueued whether or not the job was new; only the log records was_new.
  logging::info(kHandlersLogTarget, "print job enqueued",
                {display("connection_id", state.connection_id), display("job_id", inserted->job.id),
                 logging::flag("was_new", inserted->was_new)});
  co_return HandlerOutcome::reply(
      protocol::make_job_message(mt::kJobQueued, request.id, inserted->job));
}

// Gives three answers: an error from the queue becomes an internal error with its text, false
// becomes kCannotCancel, and true becomes JobCancelled carrying the id.
asio::awaitable<HandlerOutcome> handle_cancel_job(const protocol::IncomingEnvelope& request,
                                                  queue::QueueManager& queue) {
  auto payload = protocol::read_job_id_payload(request.payload);
  if (!payload) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kInvalidJobIdField));
  }
  auto cancelling = queue.cancel_queued_job(payload->job_id);
  Result<bool> cancelled = co_await std::move(cancelling);
  if (!cancelled) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kCodeInternalError, cancelled.error()));
  }
  if (!*cancelled) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kCannotCancel));
  }
  nlohmann::json done = nlohmann::json::object();
  // The id is moved out of the payload because nothing reads the payload after this point.
  done["id"] = std::move(payload->job_id);
  co_return HandlerOutcome::reply(
      protocol::make_envelope(mt::kJobCancelled, request.id, std::move(done)));
}

// A failed lookup becomes an internal error, and an empty optional becomes JobNotFound with text
// naming the requested id.
asio::awaitable<HandlerOutcome> handle_get_job_status(const protocol::IncomingEnvelope& request,
                                                      queue::QueueManager& queue) {
  auto payload = protocol::read_job_id_payload(request.payload);
  if (!payload) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kInvalidJobIdField));
  }
  auto looking_up = queue.get_job(payload->job_id);
  Result<std::optional<queue::JobRecord>> job = co_await std::move(looking_up);
  if (!job) {
    co_return HandlerOutcome::reply(
        protocol::make_error_reply(request.id, protocol::kCodeInternalError, job.error()));
  }
  if (!*job) {
    co_return HandlerOutcome::reply(protocol::make_error_reply(
        request.id, protocol::kCodeJobNotFound, protocol::no_such_job_text(payload->job_id)));
  }
  // The first dereference unwraps the Result and the second the optional, leaving the job record
  // itself.
  co_return HandlerOutcome::reply(protocol::make_job_message(mt::kJobStatus, request.id, **job));
}

}  // namespace dovrel::ws_server
