#include "ws_server/source_rotation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bitset>
#include <cstddef>
#include <optional>
#include <vector>

namespace dovrel::ws_server {
namespace {

using ::testing::ElementsAre;

constexpr std::size_t kCount = 4;

// Every set of sources that stay ready, however the others flood: each of them is taken in
// every run of four picks in a row, wherever the run begins.
TEST(SourceRotation, EverySourceThatStaysReadyIsTakenWithinFourPicks) {
  for (unsigned mask = 1; mask < (1u << kCount); ++mask) {
    const std::bitset<kCount> ready(mask);
    SourceRotation<kCount> rotation;
    std::vector<std::size_t> taken;
    for (int i = 0; i < 3 * static_cast<int>(kCount); ++i) {
      const std::optional<std::size_t> index =
          rotation.pick([&](std::size_t source) { return ready[source]; });
      ASSERT_TRUE(index.has_value());
      ASSERT_TRUE(ready[*index]);
      taken.push_back(*index);
    }
    for (std::size_t from = 0; from + kCount <= taken.size(); ++from) {
      std::bitset<kCount> seen;
      for (std::size_t i = from; i < from + kCount; ++i)
        seen.set(taken[i]);
      EXPECT_EQ(seen, ready) << "ready " << ready << ", picks from " << from;
    }
  }
}

// Asking takes what is found (a tick, a broadcast), so a look asks in order from its start
// and stops at the first source that is ready; a look that finds nothing leaves the start.
TEST(SourceRotation, AsksInOrderFromTheStartAndNoFurtherThanTheFirstReady) {
  SourceRotation<kCount> rotation;
  std::vector<std::size_t> asked;
  auto only = [&](std::optional<std::size_t> ready_one) {
    return [&asked, ready_one](std::size_t source) {
      asked.push_back(source);
      return ready_one == source;
    };
  };

  EXPECT_EQ(rotation.pick(only(std::nullopt)), std::nullopt);
  EXPECT_EQ(rotation.pick(only(std::nullopt)), std::nullopt);
  EXPECT_THAT(asked, ElementsAre(0, 1, 2, 3, 0, 1, 2, 3));

  asked.clear();
  EXPECT_EQ(rotation.pick(only(2)), 2u);
  EXPECT_EQ(rotation.pick(only(0)), 0u);
  EXPECT_EQ(rotation.pick(only(std::nullopt)), std::nullopt);
  EXPECT_THAT(asked, ElementsAre(0, 1, 2, 1, 2, 3, 0, 2, 3, 0, 1));
}

}  // namespace
}  // namespace dovrel::ws_server
