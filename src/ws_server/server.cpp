// The WebSocket endpoint: the listener with its accept loop, the opening handshake and the
// connection loop. Every use of Beast lives in this one translation unit, which is costly
// to compile; the handlers it calls know nothing of sockets.

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "core/fatal.hpp"
#include "core/os_error.hpp"
#include "logging/log.hpp"
#include "protocol/envelope.hpp"
#include "runtime/interval.hpp"
#include "runtime/wake_signal.hpp"
#include "ws_server/connection.hpp"
#include "ws_server/connection_state.hpp"
#include "ws_server/handlers.hpp"
#include "ws_server/handshake.hpp"

// Awaitables are named before they are awaited throughout: g++ 12 destroys temporaries of
// a co_await expression twice.

namespace dovrel::ws_server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using logging::display;
using logging::number;
using Stream = websocket::stream<tcp::socket>;

constexpr int kListenBacklog = 128;

auto with(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// An error as the log shows it: a system error with its number, anything else in the words
// of the layer that reported it.
std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

// ---- The opening handshake ----------------------------------------------------------------

// What Beast itself demands of an upgrade request before it builds the 101 response; a
// request that fails here is refused by Beast (400 or 426) without the Origin check.
template <class Request>
bool is_valid_upgrade(const Request& req) {
  if (req.version() != 11 || req.method() != http::verb::get || !req.count(http::field::host))
    return false;
  const auto connection = req.find(http::field::connection);
  if (connection == req.end() || !http::token_list{connection->value()}.exists("upgrade"))
    return false;
  const auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || !http::token_list{upgrade->value()}.exists("websocket"))
    return false;
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().size() > 24)
    return false;
  const auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

// Reads the upgrade request, lets the Origin check decide, and either completes the
// handshake or answers 403. Nothing on success, else the error for the log.
asio::awaitable<std::optional<std::string>> accept_handshake(Stream& ws,
                                                             std::string_view web_app_origin) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto reading = http::async_read(ws.next_layer(), buffer, parser, with(ec));
  co_await std::move(reading);
  if (ec)
    co_return error_text(ec);
  const http::request<http::empty_body>& req = parser.get();

  if (is_valid_upgrade(req)) {
    std::optional<std::string_view> origin;
    if (const auto it = req.find(http::field::origin); it != req.end())
      origin = std::string_view(it->value().data(), it->value().size());
    OriginCheck check = check_origin(origin, web_app_origin);
    if (!check.allowed) {
      // Not prepared: the status line, an empty header block and the body, then the end.
      http::response<http::string_body> refusal{http::status::forbidden, 11};
      refusal.body() = std::string(kOriginRefusalBody);
      auto writing = http::async_write(ws.next_layer(), refusal, with(ec));
      co_await std::move(writing);
      error_code ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      co_return std::string(kOriginRefusalBody);
    }
    ws.set_option(websocket::stream_base::decorator(
        [headers = std::move(check.headers)](websocket::response_type& res) {
          for (const auto& [name, value] : headers)
            res.set(name, value);
        }));
  }
  auto accepting = ws.async_accept(req, with(ec));
  co_await std::move(accepting);
  if (ec)
    co_return error_text(ec);
  co_return std::nullopt;
}

// ---- Frames from the page -----------------------------------------------------------------

struct Frame {
  enum class Kind { Text, Binary, Closed, Error };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the error's description
};

// The hand-over between the one coroutine that reads the stream and the connection loop.
// A cancelled Beast read leaves the stream unusable, so the read is never raced against
// anything: the reader fills the slot, rings the loop's doorbell and waits until the loop
// has dealt with the frame before it reads the next one. Both run on the connection's
// strand, so the plain fields need no lock.
struct Inbox {
  explicit Inbox(std::shared_ptr<runtime::WakeSignal> bell) : doorbell(std::move(bell)) {}

  std::shared_ptr<runtime::WakeSignal> doorbell;  // the loop's
  runtime::WakeSignal next;                       // the loop is done with the frame
  runtime::WakeSignal finished;                   // the reader has ended
  std::optional<Frame> frame;
  bool stopping = false;
  bool reader_ended = false;
};

asio::awaitable<void> read_frames(std::shared_ptr<Stream> ws, std::shared_ptr<Inbox> inbox) {
  beast::flat_buffer buffer;
  while (!inbox->stopping) {
    buffer.clear();
    error_code ec;
    auto reading = ws->async_read(buffer, with(ec));
    co_await std::move(reading);
    Frame frame;
    if (ec == websocket::error::closed) {
      frame.kind = Frame::Kind::Closed;
    } else if (ec) {
      frame.kind = Frame::Kind::Error;
      frame.data = error_text(ec);
    } else if (ws->got_text()) {
      frame.data = beast::buffers_to_string(buffer.data());
    } else {
      frame.kind = Frame::Kind::Binary;
    }
    const bool last = frame.kind == Frame::Kind::Closed || frame.kind == Frame::Kind::Error;
    inbox->frame = std::move(frame);
    inbox->doorbell->notify();
    if (last)
      break;
    auto waiting = inbox->next.wait();
    co_await std::move(waiting);
  }
  inbox->reader_ended = true;
  inbox->finished.notify();
}

// ---- Sending -----------------------------------------------------------------------------

// One envelope as one text frame; false when it could not be sent.
asio::awaitable<bool> send_envelope(Stream& ws, const protocol::Envelope& envelope) {
  std::string text;
  try {
    text = protocol::write_envelope(envelope);
  } catch (const std::exception&) {
    co_return false;
  }
  error_code ec;
  ws.text(true);
  auto writing = ws.async_write(asio::buffer(text), with(ec));
  co_await std::move(writing);
  co_return !ec;
}

// ---- The connection loop -----------------------------------------------------------------

enum class Source { Deadline, Heartbeat, Broadcast, Frame };
constexpr std::array<Source, 4> kSources{Source::Deadline, Source::Heartbeat, Source::Broadcast,
                                         Source::Frame};

std::size_t random_start() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kSources.size() - 1);
  return pick(engine);
}

// Ends the reader and waits until it has let go of the stream: wakes it if it waits for
// the loop, and cancels its read if one is under way.
asio::awaitable<void> stop_reader(Stream& ws, Inbox& inbox) {
  inbox.stopping = true;
  inbox.next.notify();
  error_code ignored;
  ws.next_layer().cancel(ignored);
  while (!inbox.reader_ended) {
    auto waiting = inbox.finished.wait();
    co_await std::move(waiting);
  }
}

// A Close frame without status code or reason, written straight to the socket once no read
// is under way: Beast's own close would then wait for the page's answering Close, and the
// connection ends at once instead. Whether it went out does not matter.
asio::awaitable<void> send_close_frame(Stream& ws) {
  static constexpr std::array<unsigned char, 2> kCloseFrame{0x88, 0x00};  // FIN, Close, empty
  error_code ec;
  auto writing = asio::async_write(ws.next_layer(), asio::buffer(kCloseFrame), with(ec));
  co_await std::move(writing);
}

std::string peer_text(const tcp::endpoint& peer) {
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

// How the loop ended: whether a Close frame goes to the page before the connection ends.
enum class Ending { Quietly, WithCloseFrame };

// The loop proper; returns when the connection is to end. The caller sends the Close frame
// when asked to, logs the end and releases the rest.
asio::awaitable<Ending> serve(Stream& ws, Inbox& inbox, ConnectionState& state,
                              const ws_server::AgentContext& context,
                              const ConnectionSettings& settings) {
  const std::string& id = state.connection_id;
  auto executor = co_await asio::this_coro::executor;

  protocol::StatusBroadcast::Receiver receiver = context.broadcast.subscribe();
  receiver.set_doorbell(inbox.doorbell);
  runtime::Interval heartbeat(executor, settings.heartbeat_interval, settings.heartbeat_interval);
  const runtime::Clock::time_point deadline = runtime::Clock::now() + settings.auth_timeout;

  for (;;) {
    // Once a device has been set the deadline is left alone for good, even after a
    // revocation; broadcasts flow only while the device is still paired.
    const bool deadline_enabled = !state.authenticated_device_id.has_value();
    const bool broadcast_enabled = is_authenticated(state, *context.pairing);

    std::optional<Source> taken;
    runtime::Received<protocol::Envelope> broadcast;
    const std::size_t start = random_start();
    for (std::size_t i = 0; i < kSources.size() && !taken; ++i) {
      const Source source = kSources[(start + i) % kSources.size()];
      switch (source) {
        case Source::Deadline:
          if (deadline_enabled && runtime::Clock::now() >= deadline)
            taken = source;
          break;
        case Source::Heartbeat:
          if (heartbeat.try_tick())
            taken = source;
          break;
        case Source::Broadcast:
          if (broadcast_enabled) {
            broadcast = receiver.try_receive();
            if (broadcast.kind == runtime::RecvKind::Value ||
                broadcast.kind == runtime::RecvKind::Lagged)
              taken = source;
          }
          break;
        case Source::Frame:
          if (inbox.frame)
            taken = source;
          break;
      }
    }

    if (!taken) {
      runtime::Clock::time_point until = heartbeat.next_deadline();
      if (deadline_enabled)
        until = std::min(until, deadline);
      auto waiting = inbox.doorbell->wait_until(until);
      co_await std::move(waiting);
      continue;
    }

    switch (*taken) {
      case Source::Deadline: {
        logging::warn(kServerLogTarget, "auth timeout \u2014 closing connection",
                      {display("connection_id", id)});
        co_return Ending::WithCloseFrame;
      }
      case Source::Heartbeat: {
        error_code ec;
        auto pinging = ws.async_ping({}, with(ec));
        co_await std::move(pinging);
        if (ec) {
          logging::info(kServerLogTarget, "heartbeat send failed \u2014 peer gone",
                        {display("connection_id", id)});
          co_return Ending::Quietly;
        }
        break;
      }
      case Source::Broadcast: {
        if (broadcast.kind == runtime::RecvKind::Lagged) {
          logging::warn(kServerLogTarget, "connection lagged behind printer status broadcasts",
                        {display("connection_id", id), number("skipped", broadcast.skipped)});
          break;
        }
        auto sending = send_envelope(ws, *broadcast.value);
        if (!co_await std::move(sending))
          co_return Ending::Quietly;
        break;
      }
      case Source::Frame: {
        Frame frame = std::move(*inbox.frame);
        inbox.frame.reset();
        switch (frame.kind) {
          case Frame::Kind::Closed:
            logging::info(kServerLogTarget, "connection closed by peer",
                          {display("connection_id", id)});
            co_return Ending::Quietly;
          case Frame::Kind::Error:
            logging::warn(kServerLogTarget, "WebSocket read error \u2014 closing",
                          {display("connection_id", id), display("error", frame.data)});
            co_return Ending::Quietly;
          case Frame::Kind::Binary:
            logging::warn(kServerLogTarget, "ignoring non-text frame",
                          {display("connection_id", id)});
            break;
          case Frame::Kind::Text: {
            // Nothing else is served until the handler is done: frames wait in the socket,
            // broadcasts in the channel, a heartbeat tick until the next pass.
            auto handling = handle_message(frame.data, state, context);
            HandlerOutcome outcome = co_await std::move(handling);
            auto sending = send_envelope(ws, outcome.envelope);
            const bool sent = co_await std::move(sending);
            if (outcome.closes())
              co_return Ending::WithCloseFrame;
            if (!sent)
              co_return Ending::Quietly;
            break;
          }
        }
        inbox.next.notify();
        break;
      }
    }
  }
}

}  // namespace

std::vector<std::uint16_t> default_ports() {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port = kFirstPort; port <= kLastPort; ++port)
    ports.push_back(port);
  return ports;
}

asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer,
                                        std::shared_ptr<ws_server::AgentContext> context,
                                        ConnectionSettings settings) {
  const std::string peer_addr = peer_text(peer);
  logging::info(kServerLogTarget, "TCP connection accepted", {display("peer_addr", peer_addr)});

  auto ws = std::make_shared<Stream>(std::move(socket));
  ws->read_message_max(kMaxIncomingMessageBytes);
  ws->auto_fragment(false);
  auto handshaking = accept_handshake(*ws, settings.web_app_origin);
  if (std::optional<std::string> failed = co_await std::move(handshaking)) {
    logging::warn(kServerLogTarget, "WebSocket handshake failed or was rejected",
                  {display("peer_addr", peer_addr), display("error", *failed)});
    co_return;
  }

  ConnectionState state;
  logging::info(kServerLogTarget, "WebSocket connection established",
                {display("connection_id", state.connection_id), display("peer_addr", peer_addr)});

  auto inbox = std::make_shared<Inbox>(std::make_shared<runtime::WakeSignal>());
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, read_frames(ws, inbox), asio::detached);

  Ending ending = Ending::Quietly;
  try {
    auto serving = serve(*ws, *inbox, state, *context, settings);
    ending = co_await std::move(serving);
  } catch (const std::exception&) {
    // Whatever went wrong in the loop, the connection ends the ordinary way below.
  }

  if (ending == Ending::WithCloseFrame) {
    auto stopping = stop_reader(*ws, *inbox);
    co_await std::move(stopping);
    auto closing = send_close_frame(*ws);
    co_await std::move(closing);
  }

  const auto elapsed = MonotonicClock::now() - state.connected_at;
  const auto seconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  logging::info(kServerLogTarget, "connection ended",
                {display("connection_id", state.connection_id),
                 number("duration_secs", static_cast<std::uint64_t>(seconds))});

  // Our side ends after everything sent so far; the reader's read then ends with it.
  error_code ignored;
  ws->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  ws->next_layer().close(ignored);
  auto stopping = stop_reader(*ws, *inbox);
  co_await std::move(stopping);
}

namespace {

// A listening socket on 127.0.0.1:port, created as the agent's listener must be: IPv4,
// non-blocking, not inherited by child processes, no socket option, backlog 128.
Result<int> open_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  return fd;
}

// The io_context's own executor under the calling task's (a strand of the runtime, or the
// bare executor), so that every connection gets a strand of its own rather than one nested
// in the accept loop's.
asio::io_context::executor_type io_executor_of(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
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

}  // namespace

asio::awaitable<Status> run_server(std::shared_ptr<ws_server::AgentContext> context,
                                   ServerOptions options) {
  const auto io = io_executor_of(co_await asio::this_coro::executor);

  std::optional<tcp::acceptor> acceptor;
  std::string last_error = "no port to listen on";
  for (const std::uint16_t port : options.ports) {
    Result<int> fd = open_listener(port);
    if (fd) {
      error_code ec;
      acceptor.emplace(io);
      acceptor->assign(tcp::v4(), *fd, ec);
      if (!ec) {
        logging::info(kServerLogTarget, "WebSocket server listening on 127.0.0.1",
                      {number("port", port)});
        break;
      }
      acceptor.reset();
      ::close(*fd);
      fd = fail(error_text(ec));
    }
    logging::debug(kServerLogTarget, "port unavailable, trying next",
                   {number("port", port), display("error", fd.error())});
    last_error = fd.error();
  }
  if (!acceptor) {
    context.reset();
    co_return fail(std::move(last_error));
  }

  for (;;) {
    auto strand = asio::make_strand(io);
    error_code ec;
    tcp::endpoint peer;
    auto accepting = acceptor->async_accept(strand, peer, with(ec));
    tcp::socket socket = co_await std::move(accepting);
    if (ec) {
      logging::error(kServerLogTarget, "accept() failed", {display("error", error_text(ec))});
      continue;
    }
    keep_from_children(socket);
    asio::co_spawn(strand, handle_connection(std::move(socket), peer, context, options.connection),
                   asio::detached);
  }
}

}  // namespace dovrel::ws_server
