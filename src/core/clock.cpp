/*
 * Reads the system clock and adds a process-wide offset that tests set; it is atomic, and relaxed
 * order suffices because only its own value is read.
 */
#include "core/clock.hpp"

#include <atomic>
#include <chrono>

namespace dovrel {

namespace {
std::atomic<std::int64_t> clock_offset_ms{0};
}

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const std::int64_t ms = duration_cast<milliseconds>(since_epoch).count();
  const std::int64_t shifted = ms + clock_offset_ms.load(std::memory_order_relaxed);
  // For example, a reading of 1000 ms with an offset of -5000 gives -4000, which is clamped to 0.
  return shifted < 0 ? 0 : shifted;
}

namespace testing {
void set_clock_offset_ms(std::int64_t offset) {
  clock_offset_ms.store(offset, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace dovrel
