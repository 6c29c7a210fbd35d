/*
 * Speaks WebSocket by hand over a blocking TCP socket: handshake and send_frame write bytes, and
 * everything received is appended to buffer_. fill reads one chunk under a deadline, need keeps
 * filling until a byte count is buffered, and read_frame parses and removes exactly one frame from
 * the front of buffer_. handshake, read_frame, read_text and read_until_closed all consume the
 * same buffer, so bytes that arrive right behind what one call wanted are kept for the next.
 */
#include "support/ws_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

#include "core/fd_io.hpp"
#include "support/socket_address.hpp"

namespace dovrel::test {

namespace {

UniqueFd connect_to(const std::string& address, std::uint16_t port) {
  std::optional<SocketAddress> where = socket_address(address, port);
  if (!where)
    throw std::runtime_error("WsTestClient: not an address: " + address);
  UniqueFd fd(::socket(where->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    throw std::runtime_error("WsTestClient: socket failed");
  if (::connect(fd.get(), where->get(), where->length) != 0) {
    throw std::runtime_error("WsTestClient: cannot connect to " + address + ":" +
                             std::to_string(port));
  }
  // TCP_NODELAY sends each small write at once instead of holding it to coalesce; a failure to set
  // it is ignored.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::chrono::steady_clock::time_point after(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

}  // namespace

WsTestClient::WsTestClient(std::uint16_t port, const std::string& address)
    : fd_(connect_to(address, port)) {}

WsTestClient::~WsTestClient() = default;

void WsTestClient::drop() {
  fd_.reset();
}

void WsTestClient::send_raw(std::string_view bytes) {
  // A peer that is gone fails it; the test sees that on its next read.
  static_cast<void>(send_all(fd_.get(), bytes));
}

std::string WsTestClient::handshake(std::optional<std::string_view> origin,
                                    std::string_view extra_headers) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin)
    request.append("Origin: ").append(*origin).append("\r\n");
  request.append(extra_headers).append("\r\n");
  send_raw(request);
  // One deadline covers the whole response head, however many chunks it takes to arrive.
  const auto until = after(std::chrono::seconds(30));
  for (;;) {
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Bytes after the blank line stay in buffer_ for the frame reads that follow.
      std::string head = buffer_.substr(0, end + 4);
      buffer_.erase(0, end + 4);
      return head;
    }
    if (!fill(until))
      return {};
  }
}

std::string WsTestClient::frame_bytes(std::uint8_t opcode, std::string_view payload, bool fin,
                                      bool masked) {
  std::string frame;
  // First byte: FIN in the top bit, opcode in the low four, no reserved bits; a final text frame
  // starts with 0x81.
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  // Lengths under 126 fit in seven bits; up to 65535 use marker 126 and two big-endian bytes;
  // larger use 127 and eight. Example: a masked 300-byte payload gives 0xFE, 0x01, 0x2C.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(
          static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
  }
  if (masked) {
    // One engine per thread, seeded once, draws a fresh four-byte key per frame; the key follows
    // the length and payload byte i is XORed with key[i % 4].
    thread_local std::mt19937 engine{std::random_device{}()};
    char key[4];
    for (char& k : key)
      k = static_cast<char>(engine() & 0xFF);
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame.push_back(payload[i] ^ key[i % 4]);
  } else {
    frame.append(payload);
  }
  return frame;
}

void WsTestClient::send_frame(std::uint8_t opcode, std::string_view payload, bool fin,
                              bool masked) {
  send_raw(frame_bytes(opcode, payload, fin, masked));
}

bool WsTestClient::fill(std::chrono::steady_clock::time_point until) {
  if (!fd_)
    return false;
  for (;;) {
    // The time left is recomputed on each pass so that EINTR retries cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

bool WsTestClient::need(std::size_t count, std::chrono::steady_clock::time_point until) {
  while (buffer_.size() < count) {
    if (!fill(until))
      return false;
  }
  return true;
}

std::optional<WsTestClient::Frame> WsTestClient::read_frame(std::chrono::milliseconds timeout) {
  const auto until = after(timeout);
  if (!need(2, until))
    return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(buffer_[0]);
  const auto b1 = static_cast<std::uint8_t>(buffer_[1]);
  std::size_t header = 2;
  // Example: b1 = 0x7E means a 16-bit length in bytes 2 and 3, so an unmasked 300-byte frame has a
  // 4-byte header and needs 304 bytes buffered.
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) {
    if (!need(4, until))
      return std::nullopt;
    length = (static_cast<std::uint8_t>(buffer_[2]) << 8) | static_cast<std::uint8_t>(buffer_[3]);
    header = 4;
  } else if (length == 127) {
    if (!need(10, until))
      return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i)
      length = (length << 8) | static_cast<std::uint8_t>(buffer_[2 + i]);
    header = 10;
  }
  const bool masked = (b1 & 0x80) != 0;
  const std::size_t mask_at = header;
  if (masked)
    header += 4;
  // Nothing leaves buffer_ until the whole frame is there, so a time-out leaves a partial frame to
  // be parsed again by a later call.
  if (!need(header + length, until))
    return std::nullopt;
  Frame frame;
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0F;
  frame.payload = buffer_.substr(header, length);
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ buffer_[mask_at + i % 4]);
  }
  buffer_.erase(0, header + length);
  return frame;
}

std::optional<std::string> WsTestClient::read_text(std::chrono::milliseconds timeout) {
  const auto until = after(timeout);
  for (;;) {
    // Each frame read gets only what remains of one overall deadline, so a stream of Pings cannot
    // hold the wait open past it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto frame = read_frame(left);
    if (!frame)
      return std::nullopt;
    if (frame->opcode == kPing)
      continue;
    // Any frame that is neither Ping nor Text, a Close included, ends the read with nothing; that
    // frame has already been consumed.
    if (frame->opcode != kText)
      return std::nullopt;
    return frame->payload;
  }
}

bool WsTestClient::read_until_closed(std::string* rest, std::chrono::milliseconds timeout) {
  const auto until = after(timeout);
  bool closed = false;
  while (fd_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char chunk[65536];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
      continue;
    // Only a zero or failing recv counts as closed; a time-out or poll error leaves closed false.
    if (got <= 0) {
      closed = true;
      break;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  // rest gets every unconsumed byte, whether buffered by earlier calls or just now, and the buffer
  // is emptied either way.
  if (rest)
    *rest = buffer_;
  buffer_.clear();
  return closed;
}

bool WsTestClient::silent_for(std::chrono::milliseconds quiet) {
  if (!buffer_.empty())
    return false;
  pollfd p{fd_.get(), POLLIN, 0};
  // A peer's close also makes the socket readable, so it fails the check just as data would.
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

std::uint16_t free_loopback_port() {
  // Binding to port 0 lets the kernel pick an unused port; the socket never listens and closes on
  // return, leaving the port free for the caller.
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("free_loopback_port: no port");
  }
  return ntohs(address.sin_port);
}

}  // namespace dovrel::test
