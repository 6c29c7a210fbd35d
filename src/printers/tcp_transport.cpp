/*
 * Reaches a printer over a plain TCP connection. connect_to resolves the host, taking address
 * literals directly and names through getaddrinfo's first result. It then connects non-blocking
 * within a 3-second deadline and switches the socket back to blocking mode. send sets a 5-second
 * send time-out and writes every byte through send_all. probe only connects. Each call opens its
 * own connection, held in a UniqueFd local to that call.
 */
#include "printers/tcp_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/fd_io.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"

namespace dovrel::printers {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{3000};
// 5 seconds and 0 microseconds, applied as SO_SNDTIMEO so that a stalled write returns an error
// instead of waiting indefinitely.
constexpr timeval kSendTimeout{5, 0};

// Large enough for IPv4 or IPv6. `length` is the number of bytes actually filled, and that is what
// connect is given.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Address literals are taken as they are; only names go to the system resolver, and of
// what it returns only the first address is ever used.
Result<SocketAddress> resolve_host(const std::string& host, std::uint16_t port) {
  SocketAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&address.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = v4;
    address.length = sizeof(sockaddr_in);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
    address.length = sizeof(sockaddr_in6);
    return address;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always a decimal port string, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno; every other code has its own gai_strerror text.
    const std::string text = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
    return fail(fmt::format("could not resolve {}:{} — {}", host, port, text));
  }
  // The length is checked against the storage size so that the memcpy below stays in bounds.
  if (found == nullptr || found->ai_addr == nullptr ||
      found->ai_addrlen > sizeof(address.storage)) {
    freeaddrinfo(found);
    return fail(fmt::format("no address found for {}:{}", host, port));
  }
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  freeaddrinfo(found);
  return address;
}

// The error text of a connect that failed; the time-out has a fixed text of its own.
Result<UniqueFd> connect_with_timeout(const SocketAddress& address) {
  // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, so the wait below is bounded by
  // kConnectTimeout.
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0)
    return fail(os_error_text(errno));

  if (::connect(socket.get(), address.get(), address.length) != 0) {
    // A connect interrupted by a signal goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR)
      return fail(os_error_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    for (;;) {
      // Rounding up keeps a remainder such as 0.4 ms as 1 ms. Rounding down would give 0, which
      // would report a time-out while time was still left.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return fail("connection timed out");
      pollfd entry{socket.get(), POLLOUT, 0};
      // After EINTR the loop recomputes the remaining time from the fixed deadline, so retries
      // never extend the total wait.
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        return fail(os_error_text(errno));
      }
      if (ready == 0)
        return fail("connection timed out");
      // Readiness only means the connect attempt has finished; whether it succeeded is read from
      // SO_ERROR next.
      break;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return fail(os_error_text(errno));
    }
    // A refused or unreachable connection is reported here with that error's text.
    if (error != 0)
      return fail(os_error_text(error));
  }

  // Sends block (up to the send time-out) from here on.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  // Only O_NONBLOCK is cleared from the current flags. A failure of either fcntl call fails the
  // connect.
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  return socket;
}

Result<UniqueFd> connect_to(const std::string& host, std::uint16_t port) {
  const SocketAddress address = DOVREL_TRY(resolve_host(host, port));
  auto socket = connect_with_timeout(address);
  if (!socket)
    return fail(fmt::format("could not connect to {}:{} — {}", host, port, socket.error()));
  return socket;
}

}  // namespace

TcpTransport::TcpTransport(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

Status TcpTransport::send(std::span<const std::uint8_t> bytes) {
  const UniqueFd socket = DOVREL_TRY(connect_to(host_, port_));

  // The time-out is set per connection, after the connect has completed.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof(kSendTimeout)) !=
      0) {
    return fail(os_error_text(errno));
  }

  // A printer that closed its end fails the send instead of ending the whole agent.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto sent = send_all(socket.get(), text); !sent)
    return fail("write failed: " + sent.error());
  return {};
}

Status TcpTransport::probe() {
  // Success here means only that a TCP connection was completed. Nothing is written, and the
  // socket is dropped at once.
  DOVREL_TRY(connect_to(host_, port_));
  return {};
}

}  // namespace dovrel::printers
