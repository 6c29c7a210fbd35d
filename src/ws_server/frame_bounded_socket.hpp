#pragma once

// For connection.cpp alone, the one unit that uses Beast.

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "ws_server/frame_bounds.hpp"

namespace dovrel::ws_server {

// The accepted socket as the WebSocket stream reads it. A read never goes past the end of the
// frame under way, so when a message has been read, whatever the page sent after it waits
// here or in the kernel, where it can be looked at without reading it: the WebSocket layer
// would otherwise take the next frames into its own buffer, out of sight. It reads the kernel
// no more often than the layer itself would: what it holds it hands on without a system call.
class FrameBoundedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  explicit FrameBoundedSocket(socket_type socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
  }

  // Cancels the read under way, and every later one: the stream is not read again.
  void cancel_reads(boost::system::error_code& ec) {
    reads_cancelled_ = true;
    socket_.cancel(ec);
  }

  // Whether a Close frame from the page has arrived that nothing has read yet. Costs a look
  // into the kernel's receive queue (two system calls) when none is held here.
  bool close_waiting() {
    FrameBounds walk = bounds_;
    if (walk.finds_close(held()))
      return true;
    int waiting = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &waiting) != 0 || waiting <= 0)
      return false;
    std::vector<std::uint8_t> queued(static_cast<std::size_t>(waiting));
    const ssize_t got =
        ::recv(socket_.native_handle(), queued.data(), queued.size(), MSG_PEEK | MSG_DONTWAIT);
    return got > 0 && walk.finds_close(std::span(queued).first(static_cast<std::size_t>(got)));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    enum class Step { Start, Straight, Filled, Handed };

    FrameBoundedSocket& socket;
    MutableBuffers buffers;
    Step step = Step::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t count = 0) {
      switch (step) {
        case Step::Start:
          if (socket.reads_cancelled_)
            return complete_soon(self, boost::asio::error::operation_aborted, 0);
          if (!socket.held().empty() || boost::asio::buffer_size(buffers) == 0) {
            const std::size_t handed = socket.hand_out(buffers);
            return complete_soon(self, {}, handed);
          }
          if (const auto rest = socket.bounds_.rest_of_frame()) {
            // The rest of a frame whose length is known goes straight into the reader's
            // buffer, as the layer's own reads of a long payload do.
            step = Step::Straight;
            const auto most = static_cast<std::size_t>(
                std::min<std::uint64_t>(*rest, std::numeric_limits<std::size_t>::max()));
            return socket.socket_.async_read_some(boost::beast::buffers_prefix(most, buffers),
                                                  std::move(self));
          }
          step = Step::Filled;
          return socket.socket_.async_read_some(boost::asio::buffer(socket.chunk_),
                                                std::move(self));
        case Step::Straight:
          socket.bounds_.skip(count);
          break;
        case Step::Filled:
          socket.begin_ = 0;
          socket.end_ = count;
          count = socket.hand_out(buffers);
          break;
        case Step::Handed:
          break;
      }
      self.complete(ec, count);
    }

    // An answer at hand is still given as a completion, never from inside the call.
    template <class Self>
    void complete_soon(Self& self, boost::system::error_code ec, std::size_t count) {
      step = Step::Handed;
      auto executor = socket.get_executor();
      boost::asio::post(executor, boost::asio::append(std::move(self), ec, count));
    }
  };

  std::span<const std::uint8_t> held() const {
    return std::span(chunk_).subspan(begin_, end_ - begin_);
  }

  // Copies to `buffers` what is held of the frame under way, as much as they take.
  template <class MutableBuffers>
  std::size_t hand_out(const MutableBuffers& buffers) {
    const auto from = held();
    const std::size_t share = std::min(bounds_.in_current_frame(from), from.size());
    const std::size_t copied =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(from.data(), share));
    bounds_.feed(from.first(copied));
    begin_ += copied;
    if (begin_ == end_)
      begin_ = end_ = 0;
    return copied;
  }

  socket_type socket_;
  // As large as the WebSocket layer's own read buffer.
  std::array<std::uint8_t, 1536> chunk_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameBounds bounds_;
  bool reads_cancelled_ = false;
};

// The closing handshake's end, as for the plain socket underneath.
inline void teardown(boost::beast::role_type role, FrameBoundedSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, FrameBoundedSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(),
                                          std::forward<Handler>(handler));
}

}  // namespace dovrel::ws_server
