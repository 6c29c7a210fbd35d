#pragma once

#include <cstddef>
#include <optional>

namespace dovrel::ws_server {

// The fair pick among a fixed list of sources. Each look goes through them in their order
// from a start position, wrapping around after the last, and takes the first that is ready;
// the start moves on by one after every pick. Over any N picks in a row each position is the
// start once, so a source that stays ready is taken within N picks however busy the others
// are, and no position is favoured.
template <std::size_t N>
class SourceRotation {
 public:
  static_assert(N > 0);

  // The index of the first source from the start for which `ready(index)` holds. `ready` is
  // asked in that order and not past the first that holds, so it may take what it finds.
  // Nothing when none is ready; the start then stays where it is.
  template <class Ready>
  std::optional<std::size_t> pick(Ready&& ready) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t index = (start_ + i) % N;
      if (ready(index)) {
        start_ = (start_ + 1) % N;
        return index;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t start_ = 0;
};

}  // namespace dovrel::ws_server
