/*
 * Runs a loopback TCP listener on one background thread that polls an eventfd, the listening
 * socket and every open connection, appending what each connection sends until end of file or a
 * read error. A finished connection is held back until every earlier-accepted one has finished
 * too; it is then moved under the mutex into closed_ and announced on the condition variable that
 * wait_for_closed waits on. The destructor writes to the eventfd to end the loop and joins the
 * thread before the members it polls are destroyed.
 */
#include "support/tcp_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/socket_address.hpp"

namespace dovrel::test {

namespace {

// A listening socket on the loopback address and an ephemeral port, or none.
UniqueFd listen_on(const std::string& address, std::uint16_t* port) {
  // Port 0 lets the kernel choose an ephemeral port; getsockname reads back the chosen one, stored
  // through port only when every step succeeded.
  std::optional<SocketAddress> where = socket_address(address, 0);
  if (!where)
    return UniqueFd();
  UniqueFd fd(::socket(where->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return fd;
  if (::bind(fd.get(), where->get(), where->length) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::getsockname(fd.get(), where->get(), &where->length) != 0) {
    return UniqueFd();
  }
  *port = where->port();
  return fd;
}

}  // namespace

TcpSink::TcpSink(const std::string& address)
    : listener_(listen_on(address, &port_)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  if (!listener_)
    throw std::runtime_error("TcpSink: cannot listen on " + address);
  if (!wake_)
    throw std::runtime_error("TcpSink: eventfd failed");
  thread_ = std::thread([this] { run(); });
}

TcpSink::~TcpSink() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(wake_.get(), &one, sizeof(one));
  thread_.join();
}

void TcpSink::run() {
  // Open connections and what each has sent so far, keyed by the order of acceptance.
  std::map<std::size_t, std::pair<UniqueFd, std::string>> open;
  std::map<std::size_t, std::string> finished;
  std::size_t accepted = 0;
  std::size_t published = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // The poll set is rebuilt on each pass: index 0 is the wake eventfd, 1 the listener, and from
    // 2 on the open connections, whose map keys sit in keys at the same offsets.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    std::vector<std::size_t> keys;
    for (const auto& [key, connection] : open) {
      fds.push_back({connection.first.get(), POLLIN, 0});
      keys.push_back(key);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    // A wake event ends the loop before pending data is read, so connections still open then are
    // never published.
    if (fds[0].revents != 0)
      break;
    if ((fds[1].revents & POLLIN) != 0) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd)
        open.emplace(accepted++, std::pair{std::move(fd), std::string()});
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      auto& [fd, bytes] = open[keys[i - 2]];
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      // End of file and any error other than EINTR both finish the connection with the bytes read
      // so far.
      finished[keys[i - 2]] = std::move(bytes);
      open.erase(keys[i - 2]);
    }
    // Publish closed connections in the order they were accepted.
    std::lock_guard lock(mutex_);
    // Example: with connections 0 and 1 open, if 1 closes first it waits in finished until 0
    // closes, and then both are published as 0, 1.
    while (finished.contains(published)) {
      closed_.push_back(std::move(finished[published]));
      finished.erase(published++);
      changed_.notify_all();
    }
  }
}

std::vector<std::string> TcpSink::wait_for_closed(std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return closed_.size() >= count; });
  return closed_;
}

std::vector<std::string> TcpSink::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ipv6_loopback_available() {
  std::uint16_t port = 0;
  return listen_on("::1", &port).valid();
}

}  // namespace dovrel::test
