// The WebSocket server's listener: it binds the first free port and runs the accept loop,
// each accepted socket becoming a connection task of its own (connection.hpp).

#include "ws_server/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/fatal.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "logging/log.hpp"
#include "runtime/wake_signal.hpp"
#include "ws_server/accept_backoff.hpp"
#include "ws_server/connection.hpp"
#include "ws_server/io_error.hpp"

// Awaitables are named before they are awaited throughout: g++ 12 destroys temporaries of
// a co_await expression twice.

namespace dovrel::ws_server {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using logging::display;
using logging::number;

constexpr int kListenBacklog = 128;

// A listening socket on 127.0.0.1:port, created as the agent's listener must be: IPv4,
// non-blocking, not inherited by child processes, backlog 128. Address reuse is the one
// option set: Linux keeps a port's closed connections in TIME_WAIT for a minute and would
// refuse a restarted agent its port until then (Windows does not); it does not let a second
// listener take a port that is being listened on.
Result<UniqueFd> open_listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd)
    return fail(os_error_text(errno));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return fail(os_error_text(errno));
  }
  return fd;
}

using IoExecutor = asio::io_context::executor_type;

// The listener on `port`, registered with the runtime.
Result<tcp::acceptor> listen_on(const IoExecutor& io, std::uint16_t port) {
  UniqueFd fd = DOVREL_TRY(open_listener(port));
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec)
    return fail(error_text(ec));
  fd.release();
  return acceptor;
}

// The io_context's own executor under the calling task's (a strand of the runtime, or the
// bare executor), so that every connection gets a strand of its own rather than one nested
// in the accept loop's.
IoExecutor io_executor_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>())
    return strand->get_inner_executor();
  if (const auto* plain = executor.target<IoExecutor>())
    return *plain;
  fatal("the WebSocket server must run on an io_context");
}

// Accepted sockets are not inherited by child processes either, like the listener.
void keep_from_children(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0)
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void log_accept_failure(const std::string& error, const AcceptBackoff::Failure& failure) {
  if (!failure.logged)
    return;
  if (failure.suppressed == 0) {
    logging::error(kServerLogTarget, "accept() failed", {display("error", error)});
  } else {
    logging::error(kServerLogTarget, "accept() failed",
                   {display("error", error), number("suppressed", failure.suppressed)});
  }
}

// What becomes of a connection task that ended by an exception the connection did not
// catch itself (one before its handshake was done): it is logged.
auto log_escaped_exception(std::string peer_addr) {
  return [peer_addr = std::move(peer_addr)](std::exception_ptr failure) {
    if (!failure)
      return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logging::error(kServerLogTarget, "connection task failed",
                   {display("peer_addr", peer_addr), display("error", what)});
  };
}

}  // namespace

std::vector<std::uint16_t> default_ports() {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port)
    ports.push_back(port);
  return ports;
}

asio::awaitable<Status> run_server(std::shared_ptr<ws_server::AgentContext> context,
                                   ServerOptions options) {
  const auto io = io_executor_of(co_await asio::this_coro::executor);

  std::optional<tcp::acceptor> acceptor;
  std::string last_error = "no port to listen on";
  for (const std::uint16_t port : options.ports) {
    Result<tcp::acceptor> listening = listen_on(io, port);
    if (listening) {
      acceptor.emplace(std::move(*listening));
      logging::info(kServerLogTarget, "WebSocket server listening on 127.0.0.1",
                    {number("port", port)});
      break;
    }
    logging::debug(kServerLogTarget, "port unavailable, trying next",
                   {number("port", port), display("error", listening.error())});
    last_error = std::move(listening.error());
  }
  if (!acceptor) {
    context.reset();
    co_return fail(std::move(last_error));
  }

  AcceptBackoff backoff;
  // Rung whenever a connection ends: the descriptor it gave back may be what a failing
  // accept lacked, so the pause after a failure ends early.
  auto descriptor_freed = std::make_shared<runtime::WakeSignal>();
  for (;;) {
    auto strand = asio::make_strand(io);
    error_code ec;
    tcp::endpoint peer;
    auto accepting = acceptor->async_accept(strand, peer, with(ec));
    tcp::socket socket = co_await std::move(accepting);
    if (ec) {
      const AcceptBackoff::Failure failure = backoff.failed(runtime::Clock::now());
      log_accept_failure(error_text(ec), failure);
      auto pausing = descriptor_freed->wait_until(runtime::Clock::now() + failure.pause);
      co_await std::move(pausing);
      continue;
    }
    if (const std::optional<std::uint64_t> suppressed = backoff.succeeded()) {
      logging::info(kServerLogTarget, "accept() works again", {number("suppressed", *suppressed)});
    }
    keep_from_children(socket);
    auto connection = handle_connection(std::move(socket), peer, context, options.connection);
    auto on_end = [log = log_escaped_exception(peer_text(peer)),
                   descriptor_freed](std::exception_ptr failure) {
      log(failure);
      descriptor_freed->notify();
    };
    asio::co_spawn(strand, std::move(connection), std::move(on_end));
  }
}

}  // namespace dovrel::ws_server
