// The session of one accepted socket: the opening handshake, the reader of the page's
// frames and the connection loop. The one translation unit that uses Beast, which is costly
// to compile; the handlers it calls know nothing of sockets.

#include "ws_server/connection.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_types.hpp"
#include "runtime/interval.hpp"
#include "runtime/wake_signal.hpp"
#include "ws_server/connection_state.hpp"
#include "ws_server/frame_bounded_socket.hpp"
#include "ws_server/handlers.hpp"
#include "ws_server/io_error.hpp"
#include "ws_server/origin_policy.hpp"
#include "ws_server/peer_lines.hpp"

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
using Stream = websocket::stream<FrameBoundedSocket>;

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

// Reads the upgrade request, lets the Origin policy decide, and either completes the
// handshake or answers 403; the error for the log when the connection goes no further.
asio::awaitable<Status> accept_handshake(Stream& ws, std::string_view web_app_origin) {
  error_code ec;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  tcp::socket& socket = beast::get_lowest_layer(ws);
  auto reading = http::async_read(socket, buffer, parser, with(ec));
  co_await std::move(reading);
  if (ec)
    co_return fail(error_text(ec));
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
      auto writing = http::async_write(socket, refusal, with(ec));
      co_await std::move(writing);
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return fail(std::string(kOriginRefusalBody));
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
    co_return fail(error_text(ec));
  co_return Status{};
}

// ---- Frames from the page -----------------------------------------------------------------

struct Frame {
  enum class Kind { Text, Binary, Closed, Error, Failed };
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

asio::awaitable<Frame> read_frame(Stream& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  error_code ec;
  auto reading = ws.async_read(buffer, with(ec));
  co_await std::move(reading);
  if (ec == websocket::error::closed)
    co_return Frame{Frame::Kind::Closed, {}};
  if (ec)
    co_return Frame{Frame::Kind::Error, error_text(ec)};
  if (!ws.got_text())
    co_return Frame{Frame::Kind::Binary, {}};
  co_return Frame{Frame::Kind::Text, beast::buffers_to_string(buffer.data())};
}

asio::awaitable<void> read_frames(std::shared_ptr<Stream> ws, std::shared_ptr<Inbox> inbox) {
  beast::flat_buffer buffer;
  while (!inbox->stopping) {
    Frame frame;
    try {
      auto reading = read_frame(*ws, buffer);
      frame = co_await std::move(reading);
    } catch (const std::exception& failure) {
      // Handed to the loop, which logs it and ends the connection.
      frame = Frame{Frame::Kind::Failed, failure.what()};
    }
    const bool last = frame.kind != Frame::Kind::Text && frame.kind != Frame::Kind::Binary;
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

// Ends the reader and waits until it has let go of the stream: wakes it if it waits for
// the loop, and cancels its read if one is under way.
asio::awaitable<void> stop_reader(Stream& ws, Inbox& inbox) {
  inbox.stopping = true;
  inbox.next.notify();
  error_code ignored;
  ws.next_layer().cancel_reads(ignored);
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
  auto writing =
      asio::async_write(beast::get_lowest_layer(ws), asio::buffer(kCloseFrame), with(ec));
  co_await std::move(writing);
}

// Whether the page has gone: it has closed its side of the connection (or the connection
// failed), or its Close frame has arrived while it holds the connection open for the answering
// Close. An answer written now would reach nobody, though the write itself may still succeed.
bool page_has_gone(FrameBoundedSocket& socket) {
  pollfd p{socket.next_layer().native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
    return true;
  return socket.close_waiting();
}

// Non-text frames are outside the message rate limit and cost a page nothing to send. Of those
// an authenticated connection sends in one second only the first few are logged (those of the
// others go under the budget of peers that have not authenticated); the rest are told as a
// count with the next frame after that second, or at the end of the connection.
void log_unlogged_non_text_frames(const ConnectionState& state, std::uint64_t left_out,
                                  const pairing::PairingManager& pairing) {
  log_left_out(kServerLogTarget, "non-text frames not logged", state, left_out, pairing);
}

void log_task_failure(std::string_view connection_id, std::string_view what) {
  logging::error(kServerLogTarget, "connection task failed",
                 {display("connection_id", connection_id), display("error", what)});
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

// How the loop ended: whether a Close frame goes to the page before the connection ends.
enum class Ending { Quietly, WithCloseFrame };

// One source found ready, with what it had to give.
struct ReadySource {
  Source source;
  runtime::Received<protocol::Envelope> broadcast;  // for Source::Broadcast
};

// The loop of one open connection: each pass takes one ready source and serves it. The
// caller sends the Close frame when asked to, logs the end and releases the rest.
class ConnectionLoop {
 public:
  ConnectionLoop(Stream& ws, Inbox& inbox, ConnectionState& state,
                 const ws_server::AgentContext& context, const ConnectionSettings& settings,
                 const asio::any_io_executor& executor)
      : ws_(ws),
        inbox_(inbox),
        state_(state),
        context_(context),
        receiver_(context.broadcast.subscribe()),
        heartbeat_(executor, settings.heartbeat_interval, settings.heartbeat_interval),
        deadline_(runtime::Clock::now() + settings.auth_timeout) {
    receiver_.set_doorbell(inbox_.doorbell);
  }

  asio::awaitable<Ending> run() {
    for (;;) {
      std::optional<ReadySource> ready = take_ready_source();
      if (!ready) {
        auto waiting = inbox_.doorbell->wait_until(next_wake());
        co_await std::move(waiting);
        continue;
      }
      auto serving = serve(std::move(*ready));
      if (const std::optional<Ending> ending = co_await std::move(serving))
        co_return *ending;
    }
  }

 private:
  logging::LogBudget* lines_budget() const { return peer_lines(state_, *context_.pairing); }

  // Once a device has been set the deadline is left alone for good, even after a
  // revocation.
  bool deadline_enabled() const { return !state_.authenticated_device_id.has_value(); }

  // The sources in their fixed order from a random start, wrapping around; the first
  // enabled one that is ready is taken, and the others lose nothing.
  std::optional<ReadySource> take_ready_source() {
    // Broadcasts flow only while the device is still paired.
    const bool broadcast_enabled = is_authenticated(state_, *context_.pairing);
    const std::size_t start = random_start();
    for (std::size_t i = 0; i < kSources.size(); ++i) {
      const Source source = kSources[(start + i) % kSources.size()];
      switch (source) {
        case Source::Deadline:
          if (deadline_enabled() && runtime::Clock::now() >= deadline_)
            return ReadySource{source, {}};
          break;
        case Source::Heartbeat:
          if (heartbeat_.try_tick())
            return ReadySource{source, {}};
          break;
        case Source::Broadcast:
          if (broadcast_enabled) {
            runtime::Received<protocol::Envelope> got = receiver_.try_receive();
            if (got.kind == runtime::RecvKind::Value || got.kind == runtime::RecvKind::Lagged)
              return ReadySource{source, std::move(got)};
          }
          break;
        case Source::Frame:
          if (inbox_.frame)
            return ReadySource{source, {}};
          break;
      }
    }
    return std::nullopt;
  }

  // The doorbell rings for frames and broadcasts; the timers are waited for by time.
  runtime::Clock::time_point next_wake() const {
    runtime::Clock::time_point until = heartbeat_.next_deadline();
    if (deadline_enabled())
      until = std::min(until, deadline_);
    return until;
  }

  // Serves one source; the ending when the connection is to end, nothing to go on.
  asio::awaitable<std::optional<Ending>> serve(ReadySource ready) {
    const std::string& id = state_.connection_id;
    switch (ready.source) {
      case Source::Deadline:
        logging::warn(kServerLogTarget, "auth timeout \u2014 closing connection",
                      {display("connection_id", id)}, &unauthenticated_peer_lines());
        co_return Ending::WithCloseFrame;
      case Source::Heartbeat: {
        error_code ec;
        auto pinging = ws_.async_ping({}, with(ec));
        co_await std::move(pinging);
        if (ec) {
          logging::info(kServerLogTarget, "heartbeat send failed \u2014 peer gone",
                        {display("connection_id", id)}, lines_budget());
          co_return Ending::Quietly;
        }
        co_return std::nullopt;
      }
      case Source::Broadcast: {
        if (ready.broadcast.kind == runtime::RecvKind::Lagged) {
          logging::warn(kServerLogTarget, "connection lagged behind printer status broadcasts",
                        {display("connection_id", id), number("skipped", ready.broadcast.skipped)});
          co_return std::nullopt;
        }
        auto sending = send_envelope(ws_, *ready.broadcast.value);
        if (!co_await std::move(sending))
          co_return Ending::Quietly;
        co_return std::nullopt;
      }
      case Source::Frame: {
        Frame frame = std::move(*inbox_.frame);
        inbox_.frame.reset();
        auto serving = serve_frame(std::move(frame));
        std::optional<Ending> ending = co_await std::move(serving);
        if (!ending)
          inbox_.next.notify();
        co_return ending;
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Ending>> serve_frame(Frame frame) {
    const std::string& id = state_.connection_id;
    const MonotonicClock::time_point now = MonotonicClock::now();
    log_unlogged_non_text_frames(state_, state_.non_text_lines.take_left_out(now),
                                 *context_.pairing);
    switch (frame.kind) {
      case Frame::Kind::Closed:
        logging::info(kServerLogTarget, "connection closed by peer", {display("connection_id", id)},
                      lines_budget());
        co_return Ending::Quietly;
      case Frame::Kind::Error:
        logging::warn(kServerLogTarget, "WebSocket read error \u2014 closing",
                      {display("connection_id", id), display("error", frame.data)}, lines_budget());
        co_return Ending::Quietly;
      case Frame::Kind::Failed:
        log_task_failure(id, frame.data);
        co_return Ending::Quietly;
      case Frame::Kind::Binary: {
        logging::LogBudget* const budget = lines_budget();
        if (budget != nullptr || state_.non_text_lines.admit(now)) {
          logging::warn(kServerLogTarget, "ignoring non-text frame", {display("connection_id", id)},
                        budget);
        }
        co_return std::nullopt;
      }
      case Frame::Kind::Text:
        break;
    }
    // Nothing else is served until the handler is done: frames wait in the socket,
    // broadcasts in the channel, a heartbeat tick until the next pass.
    auto handling = handle_message(frame.data, state_, context_);
    HandlerOutcome outcome = co_await std::move(handling);
    // Only a pairing answer is worth the look at the socket: its device must not outlive a
    // page that has gone.
    const bool pairing_answer = outcome.envelope.type == protocol::message_type::kPairingComplete;
    bool sent = false;
    if (!pairing_answer || !page_has_gone(ws_.next_layer())) {
      auto sending = send_envelope(ws_, outcome.envelope);
      sent = co_await std::move(sending);
    }
    if (!sent && pairing_answer)
      forget_undelivered_pairing(outcome.envelope);
    if (outcome.closes())
      co_return Ending::WithCloseFrame;
    if (!sent)
      co_return Ending::Quietly;
    co_return std::nullopt;
  }

  // A device paired for a page that is gone (its keyring save may have waited minutes on a
  // prompt) would hold one of the few places in the list with a token nobody has.
  void forget_undelivered_pairing(const protocol::Envelope& answer) {
    const std::string device_id = answer.payload.value("deviceId", "");
    logging::warn(
        kServerLogTarget, "pairing answer could not be delivered \u2014 removing the new device",
        {display("connection_id", state_.connection_id), display("device_id", device_id)});
    (void)context_.pairing->revoke_paired_device(device_id);
  }

  Stream& ws_;
  Inbox& inbox_;
  ConnectionState& state_;
  const ws_server::AgentContext& context_;
  protocol::StatusBroadcast::Receiver receiver_;
  runtime::Interval heartbeat_;
  const runtime::Clock::time_point deadline_;
};

// Closes the socket of a connection whose opening handshake is not complete by its
// deadline, so that a silent or trickling peer cannot hold a descriptor for ever. Nothing is
// sent to it. Runs on the connection's strand, like the handshake it watches.
class HandshakeDeadline {
 public:
  HandshakeDeadline(const asio::any_io_executor& executor, std::shared_ptr<Stream> ws,
                    runtime::Clock::duration timeout)
      : timer_(executor, timeout), watch_(std::make_shared<Watch>()) {
    timer_.async_wait([ws = std::move(ws), watch = watch_](const error_code& ec) {
      if (ec || watch->finished)
        return;
      watch->expired = true;
      error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    });
  }
  ~HandshakeDeadline() { finish(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  // The handshake is over, whichever way: the deadline no longer applies.
  void finish() {
    watch_->finished = true;
    timer_.cancel();
  }
  bool expired() const { return watch_->expired; }

 private:
  struct Watch {
    bool finished = false;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_;
};

constexpr std::string_view kHandshakeTimedOut = "handshake not completed in time";

}  // namespace

std::string peer_text(const tcp::endpoint& peer) {
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

asio::awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer,
                                        std::shared_ptr<ws_server::AgentContext> context,
                                        ConnectionSettings settings) {
  const std::string peer_addr = peer_text(peer);
  logging::info(kServerLogTarget, "TCP connection accepted", {display("peer_addr", peer_addr)},
                &unauthenticated_peer_lines());
  auto executor = co_await asio::this_coro::executor;

  auto ws = std::make_shared<Stream>(std::move(socket));
  ws->read_message_max(kMaxIncomingMessageBytes);
  ws->auto_fragment(false);
  {
    // The same bound as the one to authenticate, which starts only after the handshake.
    HandshakeDeadline deadline(executor, ws, settings.auth_timeout);
    auto handshaking = accept_handshake(*ws, settings.web_app_origin);
    const Status handshake = co_await std::move(handshaking);
    deadline.finish();
    if (!handshake) {
      logging::warn(kServerLogTarget, "WebSocket handshake failed or was rejected",
                    {display("peer_addr", peer_addr),
                     display("error", deadline.expired() ? kHandshakeTimedOut : handshake.error())},
                    &unauthenticated_peer_lines());
      co_return;
    }
  }

  ConnectionState state;
  logging::info(kServerLogTarget, "WebSocket connection established",
                {display("connection_id", state.connection_id), display("peer_addr", peer_addr)},
                &unauthenticated_peer_lines());

  auto inbox = std::make_shared<Inbox>(std::make_shared<runtime::WakeSignal>());
  asio::co_spawn(executor, read_frames(ws, inbox), asio::detached);

  Ending ending = Ending::Quietly;
  try {
    ConnectionLoop loop(*ws, *inbox, state, *context, settings, executor);
    auto serving = loop.run();
    ending = co_await std::move(serving);
  } catch (const std::exception& failure) {
    // Logged, and the connection then ends the ordinary way below.
    log_task_failure(state.connection_id, failure.what());
  }

  if (ending == Ending::WithCloseFrame) {
    auto stopping = stop_reader(*ws, *inbox);
    co_await std::move(stopping);
    auto closing = send_close_frame(*ws);
    co_await std::move(closing);
  }

  log_unlogged_refusals(state, *context->pairing);
  log_unlogged_non_text_frames(state, state.non_text_lines.take_left_out(), *context->pairing);
  const auto elapsed = MonotonicClock::now() - state.connected_at;
  const auto seconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  logging::info(kServerLogTarget, "connection ended",
                {display("connection_id", state.connection_id),
                 number("duration_secs", static_cast<std::uint64_t>(seconds))},
                peer_lines(state, *context->pairing));

  // Our side ends after everything sent so far; the reader's read then ends with it.
  error_code ignored;
  beast::get_lowest_layer(*ws).shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(*ws).close(ignored);
  auto stopping = stop_reader(*ws, *inbox);
  co_await std::move(stopping);
}

}  // namespace dovrel::ws_server
