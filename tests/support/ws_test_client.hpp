#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace dovrel::test {

// A WebSocket client written on bare sockets for tests that need to control every byte:
// the opening request, masked or unmasked frames, fragments, control frames, a TCP drop.
// Blocking, with a time-out on every wait.
class WsTestClient {
 public:
  enum Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA
  };

  struct Frame {
    bool fin = true;
    std::uint8_t opcode = kText;
    std::string payload;
  };

  // Connects to 127.0.0.1:port (or `address`); throws std::runtime_error when it cannot.
  explicit WsTestClient(std::uint16_t port, const std::string& address = "127.0.0.1");
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sends an upgrade request (with `origin` when given, and any extra header lines, each
  // ending in CRLF) and returns the response's status line and header block, up to and
  // including the empty line; empty when the connection ended first.
  std::string handshake(std::optional<std::string_view> origin,
                        std::string_view extra_headers = "");
  // Sends these bytes as they are.
  void send_raw(std::string_view bytes);
  // One frame as a client sends it, masked unless told otherwise.
  static std::string frame_bytes(std::uint8_t opcode, std::string_view payload, bool fin = true,
                                 bool masked = true);
  // One frame, masked as a client must unless told otherwise.
  void send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                  bool masked = true);
  void send_text(std::string_view text) { send_frame(kText, text); }

  // The next frame; nothing when the connection ended or the time ran out first.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next text frame's payload, skipping Pings; nothing when none came in time.
  std::optional<std::string> read_text(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything until the peer closes the TCP connection (or the time runs out); whether it
  // closed.
  bool read_until_closed(std::string* rest = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Whether nothing at all arrives within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet);

  // Closes the TCP connection without a closing handshake.
  void drop();

 private:
  // Reads at least one more byte into buffer_; false on end, error or time-out.
  bool fill(std::chrono::steady_clock::time_point until);
  bool need(std::size_t count, std::chrono::steady_clock::time_point until);

  UniqueFd fd_;
  std::string buffer_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

}  // namespace dovrel::test
