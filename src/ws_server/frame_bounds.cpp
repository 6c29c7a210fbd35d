/*
 * Tracks where frames begin and end in a WebSocket byte stream without reading payloads. While a
 * frame's length is unknown, feed stores up to 14 of its header bytes in head_ until frame_length
 * can tell the whole length; rest_ then counts down the bytes still due, and finish_frame_if_done
 * clears both for the next frame. in_current_frame runs the same reckoning on copies and changes
 * nothing. finds_close changes the object it is called on.
 */
#include "ws_server/frame_bounds.hpp"

#include <algorithm>
#include <limits>

namespace dovrel::ws_server {

namespace {

constexpr std::uint8_t kCloseOpcode = 0x8;

// The whole length of a frame (header and payload) that begins with `head`, once `head`
// holds enough of the header to tell it.
std::optional<std::uint64_t> frame_length(std::span<const std::uint8_t> head) {
  if (head.size() < 2)
    return std::nullopt;
  const std::uint8_t short_length = head[1] & 0x7F;
  // A length byte of 126 means a 2-byte extended length follows, and 127 means an 8-byte one.
  const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  if (head.size() < 2 + extended)
    return std::nullopt;
  std::uint64_t payload = short_length;
  if (extended > 0) {
    payload = 0;
    for (std::size_t i = 0; i < extended; ++i)
      payload = (payload << 8) | head[2 + i];
  }
  // For example, a masked frame with a 5-byte payload has head[1] = 0x85, so the header is 2 + 0 +
  // 4 = 6 and the whole frame is 11.
  const std::uint64_t header = 2 + extended + ((head[1] & 0x80) != 0 ? 4 : 0);
  // A length no stream can reach (the WebSocket layer refuses it) must not wrap around.
  return payload > std::numeric_limits<std::uint64_t>::max() - header
             ? std::numeric_limits<std::uint64_t>::max()
             : header + payload;
}

}  // namespace

std::size_t FrameBounds::in_current_frame(std::span<const std::uint8_t> next) const {
  std::optional<std::uint64_t> rest = rest_;
  if (!rest) {
    std::array<std::uint8_t, kLongestHeader> head = head_;
    const std::size_t added = std::min(next.size(), kLongestHeader - head_size_);
    std::copy_n(next.begin(), added, head.begin() + static_cast<std::ptrdiff_t>(head_size_));
    if (const auto length = frame_length(std::span(head).first(head_size_ + added)))
      rest = *length - head_size_;
  }
  // While the header is still too short to tell the length, every byte of `next` is taken as
  // belonging to the frame under way.
  if (!rest)
    return next.size();
  return static_cast<std::size_t>(std::min<std::uint64_t>(*rest, next.size()));
}

void FrameBounds::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t taken = in_current_frame(bytes);
    // Payload bytes are not stored: once 14 header bytes are held, nothing more is kept.
    const std::size_t kept = std::min(taken, kLongestHeader - head_size_);
    std::copy_n(bytes.begin(), kept, head_.begin() + static_cast<std::ptrdiff_t>(head_size_));
    if (!rest_) {
      if (const auto length = frame_length(std::span(head_).first(head_size_ + kept)))
        rest_ = *length - head_size_;
    }
    head_size_ += kept;
    // rest_ was measured before head_size_ grew, so taking off `taken` is correct. An 11-byte
    // frame fed whole gives 11 - 11 = 0 and ends the frame.
    if (rest_)
      *rest_ -= taken;
    finish_frame_if_done();
    bytes = bytes.subspan(taken);
  }
}

void FrameBounds::skip(std::size_t count) {
  if (!rest_)
    return;
  *rest_ -= std::min<std::uint64_t>(count, *rest_);
  finish_frame_if_done();
}

void FrameBounds::finish_frame_if_done() {
  if (rest_ && *rest_ == 0) {
    rest_.reset();
    head_size_ = 0;
  }
}

bool FrameBounds::finds_close(std::span<const std::uint8_t> next) {
  for (;;) {
    if (head_size_ > 0 && (head_[0] & 0x0F) == kCloseOpcode)
      return true;
    if (next.empty())
      return false;
    // The opcode sits in the low four bits of the first byte, so one byte is enough to spot a
    // Close frame.
    if (head_size_ == 0 && (next[0] & 0x0F) == kCloseOpcode)
      return true;
    const std::size_t taken = in_current_frame(next);
    // Feeds only up to the end of the frame under way, so the next pass starts at the following
    // frame's first byte.
    feed(next.first(taken));
    next = next.subspan(taken);
  }
}

}  // namespace dovrel::ws_server
