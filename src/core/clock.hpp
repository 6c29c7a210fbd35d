#pragma once

#include <cstdint>

namespace dovrel {

// The calendar clock in UTC as whole milliseconds since the Unix epoch, the
// sub-millisecond rest cut off; a reading before 1970 gives 0. Every stored or sent
// time comes from here.
std::int64_t now_ms();

namespace testing {
// Moves the agent's calendar clock by the given amount (and back with 0), so that tests
// can let retry delays of minutes pass without waiting for them.
void set_clock_offset_ms(std::int64_t offset);
}  // namespace testing

}  // namespace dovrel
