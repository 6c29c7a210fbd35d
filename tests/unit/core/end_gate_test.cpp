#include "core/end_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace dovrel {
namespace {

TEST(EndGate, OnceTheEndHasBegunNoOtherEndBeginsAndNoProgramReplacesTheProcess) {
  EndGate gate;
  EXPECT_TRUE(gate.begin());
  EXPECT_FALSE(gate.begin());
  bool replaced = false;
  EXPECT_FALSE(gate.unless_begun([&] { replaced = true; }));
  EXPECT_FALSE(replaced);
}

// An exec that failed leaves the process as it was: the end may still come.
TEST(EndGate, AReplacementThatReturnedLeavesTheEndToCome) {
  EndGate gate;
  int calls = 0;
  EXPECT_TRUE(gate.unless_begun([&] { ++calls; }));
  EXPECT_TRUE(gate.unless_begun([&] { ++calls; }));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(gate.begin());
}

// A Quit or a stop signal that comes while the exec runs waits for it: the new program
// wins, or the exec failed and the end goes ahead.
TEST(EndGate, AnEndThatComesWhileTheReplacementRunsWaitsForIt) {
  EndGate gate;
  std::atomic<bool> end_answered{false};
  bool end_began = false;
  std::thread end;
  EXPECT_TRUE(gate.unless_begun([&] {
    end = std::thread([&] {
      end_began = gate.begin();
      end_answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(end_answered.load()) << "an end began while the program was being replaced";
  }));
  end.join();
  EXPECT_TRUE(end_began);
}

}  // namespace
}  // namespace dovrel
