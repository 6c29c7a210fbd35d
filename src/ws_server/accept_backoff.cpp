#include "ws_server/accept_backoff.hpp"

#include <algorithm>
#include <utility>

namespace dovrel::ws_server {

AcceptBackoff::Failure AcceptBackoff::failed(Clock::time_point now) {
  Failure failure;
  const bool first = !failing_;
  failing_ = true;
  pause_ = first ? kFirstPause : std::min(pause_ * 2, kLongestPause);
  failure.pause = pause_;
  if (first || now - last_logged_ >= kLogInterval) {
    failure.logged = true;
    failure.suppressed = std::exchange(suppressed_, 0);
    last_logged_ = now;
  } else {
    ++suppressed_;
  }
  return failure;
}

std::optional<std::uint64_t> AcceptBackoff::succeeded() {
  failing_ = false;
  const std::uint64_t suppressed = std::exchange(suppressed_, 0);
  if (suppressed == 0)
    return std::nullopt;
  return suppressed;
}

}  // namespace dovrel::ws_server
