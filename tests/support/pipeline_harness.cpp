/*
 * Test helpers for the print pipeline: log and broadcast waits, small value builders, and two
 * loopback TCP peers. A RefusingPort holds an ephemeral port with a bound socket that never
 * listens. A GatedSink listens at once but its thread accepts nothing until open() is called.
 * After that it reads one connection at a time to its end and appends the bytes to closed_ under
 * the mutex, which wait_for_closed watches. The condition variable wakes the thread before open,
 * and an eventfd wakes its poll loops after open. ClockShift adds up the offsets it is given and
 * sets the offset back to zero when it is destroyed.
 */
#include "support/pipeline_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.hpp"
#include "core/unique_fd.hpp"
#include "support/log_lines.hpp"

namespace dovrel::test {

namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; none on failure.
UniqueFd bind_loopback(std::uint16_t* port) {
  // SOCK_CLOEXEC keeps processes that the tests spawn from inheriting the socket.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return fd;
  // The zeroed port asks the kernel for an ephemeral port, and getsockname then reads back which
  // one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The socket closes here, and *port keeps the value it had.
    return UniqueFd();
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

bool wait_for_count(const logging::testing::CapturedLogs& logs, std::string_view substring,
                    std::size_t count, std::chrono::milliseconds timeout) {
  return eventually([&] { return logs.count(substring) >= count; }, timeout);
}

std::vector<std::string> lines_with(const logging::testing::CapturedLogs& logs,
                                    std::string_view substring) {
  std::vector<std::string> found;
  // The lines are moved out of the temporary vector, which lives until the loop ends.
  for (std::string& line : untimed_lines(logs)) {
    if (line.find(substring) != std::string::npos)
      found.push_back(std::move(line));
  }
  return found;
}

std::optional<protocol::Envelope> next_envelope(protocol::StatusBroadcast::Receiver& receiver,
                                                std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = receiver.try_receive();
    if (got.kind == runtime::RecvKind::Value)
      return std::move(got.value);
    // A closed channel ends the wait at once. Otherwise the deadline is checked only after an
    // empty try, and tries come every 2 ms.
    if (got.kind == runtime::RecvKind::Closed || std::chrono::steady_clock::now() > until)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

printers::PrinterEntry tcp_printer(std::string id, std::string role, std::uint16_t port,
                                   std::string label) {
  // The label parameter comes last but is stored third, ahead of the target.
  return printers::PrinterEntry{std::move(id), std::move(role), std::move(label),
                                printers::TcpTarget{"127.0.0.1", port}};
}

// port_ is declared before fd_, so it is already set to 0 when bind_loopback writes into it.
// GatedSink depends on the same order.
RefusingPort::RefusingPort() : fd_(bind_loopback(&port_)) {
  if (!fd_)
    throw std::runtime_error("RefusingPort: cannot bind on 127.0.0.1");
}

GatedSink::GatedSink() : listener_(bind_loopback(&port_)) {
  if (!listener_)
    throw std::runtime_error("GatedSink: cannot bind on 127.0.0.1");
  // A small receive buffer (inherited by accepted sockets) keeps a large send blocked
  // while nothing reads.
  const int small = 4096;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // The buffer size is set before listen so accepted sockets inherit it. Until open(), connecting
  // clients finish their handshake into this backlog of 8.
  if (::listen(listener_.get(), 8) != 0)
    throw std::runtime_error("GatedSink: cannot listen");
  // The destructor writes to this eventfd, which wakes the thread's polls after open(), when the
  // condition variable no longer reaches it.
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  // The thread starts last, once every member it reads is ready.
  thread_ = std::thread([this] { run(); });
}

GatedSink::~GatedSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  // Both wake-ups are needed: the notify reaches a thread still waiting for open(), and this write
  // reaches one blocked in poll.
  [[maybe_unused]] const auto ignored = ::write(wake_.get(), &one, sizeof(one));
  // The join comes before any member is destroyed, because the thread uses them all.
  thread_.join();
}

void GatedSink::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

std::vector<std::string> GatedSink::wait_for_closed(std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // After the time-out this returns whatever has closed so far, which may be fewer than count. The
  // copy is taken under the lock.
  changed_.wait_for(lock, timeout, [&] { return closed_.size() >= count; });
  return closed_;
}

void GatedSink::run() {
  {
    std::unique_lock lock(mutex_);
    // Stopping before open() ends the thread without accepting any connection.
    changed_.wait(lock, [&] { return open_ || stopping_; });
    if (stopping_)
      return;
  }
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // The eventfd is never read, so once it is written every later poll reports it too.
    if (fds[0].revents != 0)
      return;
    const UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd)
      continue;
    // Once open, read at full speed.
    const int large = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &large, sizeof(large));
    std::string bytes;
    // Further clients wait in the listen backlog while this connection is read.
    const bool finished = read_connection(fd.get(), bytes);
    // A stop in the middle of a connection drops its partial bytes.
    if (!finished)
      return;
    std::lock_guard lock(mutex_);
    closed_.push_back(std::move(bytes));
    changed_.notify_all();
  }
}

// Reads until the peer closes (true) or the sink is told to stop (false).
bool GatedSink::read_connection(int fd, std::string& bytes) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (fds[0].revents != 0)
      return false;
    // A read error other than EINTR is handled like the peer closing, and the bytes read so far
    // are kept as a closed connection. EINTR retries.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return true;
    }
  }
}

ClockShift::~ClockShift() {
  // The offset goes back to zero, not to whatever it was before this object existed.
  dovrel::testing::set_clock_offset_ms(0);
}

void ClockShift::advance(std::chrono::milliseconds by) {
  // Offsets add up: advance(5s) and then advance(2s) sets the offset to 7000 ms.
  offset_ms_ += by.count();
  dovrel::testing::set_clock_offset_ms(offset_ms_);
}

}  // namespace dovrel::test
