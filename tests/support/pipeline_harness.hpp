#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/unique_fd.hpp"
#include "logging/capture.hpp"
#include "printers/types.hpp"
#include "protocol/envelope.hpp"
#include "protocol/status_broadcast.hpp"
#include "queue/worker.hpp"
#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"

// Helpers for the tests of the print pipeline at run time: awaiting runtime tasks from a
// test thread, waiting for events with generous deadlines, and small TCP peers.
namespace dovrel::test {

// Waits until at least `count` captured lines contain `substring`.
bool wait_for_count(const logging::testing::CapturedLogs& logs, std::string_view substring,
                    std::size_t count, std::chrono::milliseconds timeout = kTestDeadline);

// The captured lines (without their time stamps) that contain `substring`.
std::vector<std::string> lines_with(const logging::testing::CapturedLogs& logs,
                                    std::string_view substring);

// The next envelope the receiver gets, or nothing when none comes before the deadline.
std::optional<protocol::Envelope> next_envelope(protocol::StatusBroadcast::Receiver& receiver,
                                                std::chrono::milliseconds timeout = kTestDeadline);

std::vector<std::uint8_t> bytes_of(std::string_view text);

printers::PrinterEntry tcp_printer(std::string id, std::string role, std::uint16_t port,
                                   std::string label = "Front counter");

// A TCP port on 127.0.0.1 that refuses every connection: a socket bound to it, never
// listening, keeps the port from being taken by anything else while it lives.
class RefusingPort {
 public:
  RefusingPort();

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  UniqueFd fd_;
};

// A listener on 127.0.0.1 that takes no connection and reads nothing until `open` is
// called, so that a large send into it stays in flight until the test lets it finish.
// After `open` it reads connections one at a time and keeps the bytes of each closed one.
class GatedSink {
 public:
  GatedSink();
  ~GatedSink();
  GatedSink(const GatedSink&) = delete;
  GatedSink& operator=(const GatedSink&) = delete;

  std::uint16_t port() const { return port_; }
  void open();
  std::vector<std::string> wait_for_closed(std::size_t count,
                                           std::chrono::milliseconds timeout = kTestDeadline);

 private:
  void run();
  bool read_connection(int fd, std::string& bytes);

  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool stopping_ = false;
  std::vector<std::string> closed_;
  std::thread thread_;
};

// Moves the agent's calendar clock forward for retry times and puts it back when it goes.
class ClockShift {
 public:
  ClockShift() = default;
  ~ClockShift();
  ClockShift(const ClockShift&) = delete;
  ClockShift& operator=(const ClockShift&) = delete;

  void advance(std::chrono::milliseconds by);

 private:
  std::int64_t offset_ms_ = 0;
};

}  // namespace dovrel::test
