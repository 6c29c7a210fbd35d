#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace dovrel::ws_server {

// Where the frames of the page's byte stream begin and end, told by their headers alone
// (RFC 6455 framing; payloads are skipped by their lengths, never read). Fed the stream in
// order, from the first byte after the opening handshake.
class FrameBounds {
 public:
  // How many of `next`, the bytes that follow those fed so far, belong to the frame under
  // way: all of them unless that frame ends within them.
  std::size_t in_current_frame(std::span<const std::uint8_t> next) const;
  // The bytes still to come of the frame under way, once its header has told its length.
  std::optional<std::uint64_t> rest_of_frame() const { return rest_; }

  // Feeds the bytes that follow those fed so far.
  void feed(std::span<const std::uint8_t> bytes);
  // Feeds `count` bytes that are not at hand; only within the rest of a frame whose length
  // is known.
  void skip(std::size_t count);

  // Feeds `next` up to the first Close frame; whether one is under way or begins in it,
  // however little of it has come.
  bool finds_close(std::span<const std::uint8_t> next);

 private:
  void finish_frame_if_done();

  static constexpr std::size_t kLongestHeader = 14;
  // The first bytes of the frame under way, as far as they are needed to tell its length.
  std::array<std::uint8_t, kLongestHeader> head_{};
  std::size_t head_size_ = 0;
  std::optional<std::uint64_t> rest_;
};

}  // namespace dovrel::ws_server
