#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"

namespace dovrel::test {

// A TCP listener on a loopback address and a free port that stands in for a network
// printer: it accepts every connection, reads each one until its peer closes it, and keeps
// the bytes of every closed connection in the order the connections were accepted.
class TcpSink {
 public:
  // "127.0.0.1" or "::1"; throws std::runtime_error when it cannot listen there.
  explicit TcpSink(const std::string& address = "127.0.0.1");
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits until at least `count` connections have been closed by their peers and returns
  // the bytes of each closed connection so far; fewer when the time-out passes first.
  std::vector<std::string> wait_for_closed(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The bytes of every connection closed so far.
  std::vector<std::string> closed() const;

 private:
  void run();

  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd that ends run()
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> closed_;
  std::thread thread_;
};

// True when a socket can listen on ::1 here.
bool ipv6_loopback_available();

}  // namespace dovrel::test
