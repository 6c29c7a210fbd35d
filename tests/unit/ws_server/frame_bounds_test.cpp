/*
 * Checks FrameBounds, which follows WebSocket frame boundaries through a byte stream built with
 * WsTestClient::frame_bytes. As used here, in_current_frame says how many of the offered bytes
 * belong to the current frame, feed or skip moves past them, and rest_of_frame gives the bytes
 * left in a frame whose length is known. finds_close looks ahead for a Close frame and continues
 * from where an earlier lookup stopped.
 */
#include "ws_server/frame_bounds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ws_test_client.hpp"

namespace dovrel::ws_server {
namespace {

using Client = test::WsTestClient;

// Views the string's bytes as unsigned without copying, so the string has to outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Frames with every form of length: 7 bits, 16 bits, 64 bits; masked or not; empty.
const std::vector<std::string> kFrames{
    Client::frame_bytes(Client::kText, "{\"type\":\"ping\"}"),
    Client::frame_bytes(Client::kText, std::string(300, 'a'), false),
    Client::frame_bytes(Client::kContinuation, std::string(70000, 'b')),
    Client::frame_bytes(Client::kPing, "", true, false),
    Client::frame_bytes(Client::kBinary, std::string(125, 'c')),
    Client::frame_bytes(Client::kText, std::string(126, 'd')),
};

TEST(FrameBounds, NoShareOfTheStreamReachesPastTheEndOfItsFrame) {
  std::string stream;
  std::vector<std::size_t> ends;
  for (const std::string& frame : kFrames) {
    stream += frame;
    ends.push_back(stream.size());
  }
  const auto all = bytes_of(stream);
  // The stream arrives in pieces of 1, 3 or 1536 bytes, or all at once; because no share may cross
  // a frame end, every frame end must appear among the stops.
  for (const std::size_t arriving :
       {std::size_t{1}, std::size_t{3}, std::size_t{1536}, all.size()}) {
    SCOPED_TRACE(arriving);
    FrameBounds bounds;
    std::size_t at = 0;
    std::vector<std::size_t> stops;
    while (at < all.size()) {
      const auto here = all.subspan(at, std::min(arriving, all.size() - at));
      const std::size_t share = bounds.in_current_frame(here);
      // A share above zero guarantees progress, and a share no larger than the piece means nothing
      // is claimed beyond the bytes on hand.
      ASSERT_GT(share, 0u);
      ASSERT_LE(share, here.size());
      // Within one frame the rest of a known frame may go by uncounted, as it does when it is
      // read straight into the reader's buffer.
      if (const auto rest = bounds.rest_of_frame(); rest && *rest >= share && share > 1) {
        bounds.feed(here.first(1));
        bounds.skip(share - 1);
      } else {
        bounds.feed(here.first(share));
      }
      at += share;
      stops.push_back(at);
    }
    for (const std::size_t end : ends)
      EXPECT_NE(std::find(stops.begin(), stops.end(), end), stops.end()) << "frame end " << end;
    // An empty rest at the end shows no frame was left half-read.
    EXPECT_FALSE(bounds.rest_of_frame());
  }
}

TEST(FrameBounds, FindsACloseFrameBehindTheFramesBeforeIt) {
  const std::string close = Client::frame_bytes(Client::kClose, "\x03\xe8");
  const std::string text = kFrames[0];
  const std::string long_text = kFrames[2];
  struct Case {
    std::string what;
    std::string bytes;
    bool close;
  };
  const std::vector<Case> cases{
      {"nothing", "", false},
      {"a Close", close, true},
      {"the first byte of a Close", close.substr(0, 1), true},
      {"a Close behind a message", text + close, true},
      {"a Close behind messages of 16-bit and 64-bit length", kFrames[1] + long_text + close, true},
      {"a Close behind control frames", kFrames[3] + Client::frame_bytes(Client::kPong, "") + close,
       true},
      {"a message not yet whole", long_text.substr(0, 5000), false},
      {"a message whose length is not yet told", long_text.substr(0, 3), false},
      {"messages and a Ping, no Close", text + kFrames[4] + kFrames[3], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameBounds bounds;
    // A Close is found behind complete frames, even from its first byte alone; an earlier frame
    // that is not whole, or whose length is not yet known, hides anything after it.
    EXPECT_EQ(bounds.finds_close(bytes_of(c.bytes)), c.close);
  }

  // Looked for in pieces, from the middle of a frame.
  const std::string stream = long_text + close;
  FrameBounds bounds;
  // Fed 2000 bytes, the bounds sit inside the 70000-byte frame; the next 60000 bytes stay inside
  // it, and only the lookup from 62000 reaches the Close.
  bounds.feed(bytes_of(stream).first(2000));
  EXPECT_FALSE(bounds.finds_close(bytes_of(stream).subspan(2000, 60000)));
  EXPECT_TRUE(bounds.finds_close(bytes_of(stream).subspan(62000)));
  FrameBounds within_close;
  within_close.feed(bytes_of(close).first(2));
  // Fed two bytes of a Close, finds_close on no new bytes still answers true, because the frame
  // being read is itself the Close.
  EXPECT_TRUE(within_close.finds_close({}));
}

}  // namespace
}  // namespace dovrel::ws_server
