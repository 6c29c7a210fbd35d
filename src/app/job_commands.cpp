#include "app/job_commands.hpp"

#include <utility>

#include "core/text.hpp"

// g++ 12 takes Asio's coroutine frame allocator, whose operator new and delete do match,
// for a mismatched pair once it inlines them into a large enough frame: a known false
// positive of -Wmismatched-new-delete with coroutine promise allocators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace dovrel::app {

namespace {

using namespace std::string_view_literals;

// Each piece is its own literal so that no hexadecimal escape runs into the text after it.
constexpr std::string_view kTestReceipt =
    "\x1b\x40"                            // ESC @: initialise the printer
    "\x1b\x61\x01"                        // ESC a 1: centre (left on until the cut)
    "\x1b\x45\x01"                        // ESC E 1: bold on
    "DOVREL PRINT AGENT\n"                //
    "\x1b\x45\x00"                        // ESC E 0: bold off
    "Printer test successful\n"           //
    "--------------------------------\n"  // 32 dashes
    "Direct printing is ready.\n"         //
    "\n\n\n"                              // three empty lines of feed
    "\x1d\x56\x42\x00"sv;                 // GS V 66 0: feed to the cutter, partial cut

static_assert(kTestReceipt.size() == kTestReceiptSize);

}  // namespace

std::vector<std::uint8_t> test_receipt_bytes() {
  return std::vector<std::uint8_t>(kTestReceipt.begin(), kTestReceipt.end());
}

std::string test_receipt_role(const std::optional<std::string>& printer_role) {
  if (printer_role) {
    const std::string_view trimmed = trim_white_space(*printer_role);
    if (!trimmed.empty())
      return std::string(trimmed);
  }
  return std::string(kDefaultTestReceiptRole);
}

asio::awaitable<Result<queue::JobRecord>> print_test_receipt(
    std::shared_ptr<queue::QueueManager> queue, std::optional<std::string> printer_role) {
  // Named before awaiting: g++ 12 destroys temporaries of a co_await expression twice.
  auto enqueueing = queue->enqueue(test_receipt_role(printer_role), test_receipt_bytes(),
                                   std::nullopt, std::string(kTestReceiptJobKind));
  Result<queue::Inserted> inserted = co_await std::move(enqueueing);
  if (!inserted)
    co_return fail(std::move(inserted.error()));
  co_return std::move(inserted->job);
}

asio::awaitable<Result<std::vector<queue::JobRecord>>> list_job_history(
    std::shared_ptr<queue::QueueManager> queue, std::optional<std::string> printer_id,
    std::optional<std::uint32_t> limit) {
  auto listing = queue->list_history(std::move(printer_id), limit.value_or(kDefaultHistoryLimit));
  co_return co_await std::move(listing);
}

asio::awaitable<Result<bool>> cancel_print_job(std::shared_ptr<queue::QueueManager> queue,
                                               std::string job_id) {
  auto cancelling = queue->cancel_queued_job(std::move(job_id));
  co_return co_await std::move(cancelling);
}

}  // namespace dovrel::app
