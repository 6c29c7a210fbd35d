#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "queue/job.hpp"
#include "queue/manager.hpp"

// The bodies of the settings window's commands on the print queue, beside those of the
// printer commands. Each runs as a task on the runtime, its store work in the blocking pool,
// and keeps the manager alive until it has answered.
namespace dovrel::app {

namespace asio = boost::asio;

inline constexpr std::string_view kTestReceiptJobKind = "test_receipt";
inline constexpr std::string_view kDefaultTestReceiptRole = "receipt";
inline constexpr std::uint32_t kDefaultHistoryLimit = 100;
inline constexpr std::size_t kTestReceiptSize = 120;

// The ESC/POS test page: centred bold banner, two message lines around a rule, three
// feeds and a partial cut. Nothing else: no code page, no status request.
std::vector<std::uint8_t> test_receipt_bytes();

// The role a test receipt goes to: the given role without White_Space at its ends, letter
// case kept; "receipt" when none is given or nothing is left of it.
std::string test_receipt_role(const std::optional<std::string>& printer_role);

// Queues the test receipt, without idempotency key, for the printer with exactly that role.
asio::awaitable<Result<queue::JobRecord>> print_test_receipt(
    std::shared_ptr<queue::QueueManager> queue, std::optional<std::string> printer_role);

// The newest jobs first, of one printer (the id as given) or of all; at most `limit`,
// 100 when none is given.
asio::awaitable<Result<std::vector<queue::JobRecord>>> list_job_history(
    std::shared_ptr<queue::QueueManager> queue, std::optional<std::string> printer_id,
    std::optional<std::uint32_t> limit);

// True when the job was still queued and is now cancelled. Broadcasts nothing.
asio::awaitable<Result<bool>> cancel_print_job(std::shared_ptr<queue::QueueManager> queue,
                                               std::string job_id);

}  // namespace dovrel::app
