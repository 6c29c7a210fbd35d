#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "logging/throttle.hpp"

namespace dovrel::ws_server {

// How the accept loop rides out a run of failed accepts, such as when the process has no
// descriptor left: it pauses after each failure, a little longer each time, and writes one
// line for the first failure and then at most one a minute, so that a failure that repeats
// thousands of times a second neither spins a core nor fills the disk. The first accept
// that works ends the run and starts the next one afresh.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(10);
  static constexpr Clock::duration kLongestPause = std::chrono::seconds(1);
  static constexpr Clock::duration kLogInterval = std::chrono::minutes(1);

  struct Failure {
    Clock::duration pause;
    // Whether this failure is logged, and how many of the run went unlogged before it.
    bool logged = false;
    std::uint64_t suppressed = 0;
  };

  Failure failed(Clock::time_point now);

  // After an accept that worked: how many failures went unlogged since the last line, when
  // some did (so that the end of the run can account for them); nothing otherwise.
  std::optional<std::uint64_t> succeeded();

 private:
  bool failing_ = false;
  Clock::duration pause_ = kFirstPause;
  logging::LineThrottle lines_{1, kLogInterval};  // the current run's
};

}  // namespace dovrel::ws_server
