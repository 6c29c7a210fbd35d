#include "ws_server/accept_backoff.hpp"

#include <algorithm>

namespace dovrel::ws_server {

AcceptBackoff::Failure AcceptBackoff::failed(Clock::time_point now) {
  Failure failure;
  const bool first = !failing_;
  failing_ = true;
  pause_ = first ? kFirstPause : std::min(pause_ * 2, kLongestPause);
  failure.pause = pause_;
  failure.logged = lines_.admit(now);
  if (failure.logged)
    failure.suppressed = lines_.take_left_out();
  return failure;
}

std::optional<std::uint64_t> AcceptBackoff::succeeded() {
  failing_ = false;
  // The next failure starts a run of its own, and its first line is written at once.
  lines_.end_window();
  const std::uint64_t suppressed = lines_.take_left_out();
  if (suppressed == 0)
    return std::nullopt;
  return suppressed;
}

}  // namespace dovrel::ws_server
