/*
 * Tests the app-level triggers around the update run: the start-up check waits an injected delay
 * first, and a failed tray or start-up check becomes a warning of its own. A plain runtime timer
 * delay is also checked to wait at least as long as asked. TestClock stands in for time: its delay
 * records what was asked and ends only once advance has moved its clock that far.
 */
#include "app/update_checks.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_component.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake_signal.hpp"
#include "support/log_lines.hpp"
#include "support/run_sync.hpp"

namespace dovrel::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using updater::test::FakeComponent;

// A clock of the test's own for the start-up check's delay: the delay ends when the test
// has moved the clock on far enough.
class TestClock {
 public:
  // Records each requested duration and the clock reading at the call, then waits on ticked_ until
  // advance has moved now_ by at least that much; for 8 s, advancing 7999 ms keeps it waiting and
  // one more millisecond ends it.
  UpdateDelay delay() {
    return [this](runtime::Clock::duration wanted) -> asio::awaitable<void> {
      runtime::Clock::duration start{};
      {
        std::lock_guard lock(mutex_);
        requested_.push_back(wanted);
        start = now_;
      }
      while (elapsed_since(start) < wanted) {
        auto waiting = ticked_->wait();
        co_await std::move(waiting);
      }
    };
  }
  // now_ changes under the lock and the notify comes after it, waking every waiting delay to check
  // its elapsed time again.
  void advance(runtime::Clock::duration by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    ticked_->notify();
  }
  std::vector<runtime::Clock::duration> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  runtime::Clock::duration elapsed_since(runtime::Clock::duration start) const {
    std::lock_guard lock(mutex_);
    return now_ - start;
  }

  mutable std::mutex mutex_;
  runtime::Clock::duration now_{};
  std::vector<runtime::Clock::duration> requested_;
  // Shared so that coroutines waiting on it and the test thread calling advance use the same
  // signal.
  std::shared_ptr<runtime::WakeSignal> ticked_ = std::make_shared<runtime::WakeSignal>();
};

class UpdateChecksTest : public ::testing::Test {
 protected:
  updater::AppHandle handle(std::shared_ptr<FakeComponent> component) {
    return updater::AppHandle{std::move(component), &runtime};  // the built-in settings
  }
  std::vector<std::string> lines() const { return dovrel::test::untimed_lines(logs); }

  logging::testing::CapturedLogs logs{"info"};
  runtime::Runtime runtime{2, 2};
  std::shared_ptr<updater::UpdateInFlight> in_flight =
      std::make_shared<updater::UpdateInFlight>(false);
};

// The check runs on the runtime's threads, so the test polls up to 30 s for it to ask for its
// delay.
TEST_F(UpdateChecksTest, TheStartupCheckRunsWithTheBuiltInSettingsEightSecondsAfterItStarts) {
  auto component = std::make_shared<FakeComponent>();
  TestClock clock;
  runtime.spawn(startup_update_check(handle(component), in_flight, clock.delay()));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (clock.requested().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_THAT(clock.requested(), ElementsAre(runtime::Clock::duration(8s)));

  clock.advance(7999ms);
  // Give a run that started too early the time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(lines(), IsEmpty());
  EXPECT_THAT(component->calls(), IsEmpty());

  // The last millisecond makes the elapsed time exactly 8 s, so the run starts and logs two lines.
  clock.advance(1ms);
  ASSERT_TRUE(logs.wait_for("no update available", 30s));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0],
              StartsWith(" INFO dovrel_print_agent_lib::updater: checking for signed "
                         "updates trigger=\"startup\" endpoints=[Url { scheme: \"https\""));
  EXPECT_THAT(logged[0], ::testing::EndsWith(
                             "path: \"/downloads/latest.json\", query: None, fragment: None }]"));
  EXPECT_EQ(logged[1],
            " INFO dovrel_print_agent_lib::updater: no update available trigger=\"startup\"");
  ASSERT_TRUE(component->settings());
  EXPECT_EQ(component->settings()->endpoints.size(), 1u);
  EXPECT_EQ(component->settings()->current_version, "0.1.0");
}

// Three runs: a failing tray check, a failing start-up check whose delay returns at once, then a
// succeeding tray check.
TEST_F(UpdateChecksTest, EachTriggerLogsAFailedRunAsAWarningAndASuccessfulOneNotAgain) {
  const auto failing = std::make_shared<FakeComponent>(
      FakeComponent::Script::failing_at("check", "could not download the manifest"));
  dovrel::test::run_sync(runtime, tray_update_check(handle(failing), in_flight));
  dovrel::test::run_sync(
      runtime, startup_update_check(handle(failing), in_flight, [](auto) {
        return asio::awaitable<void>([]() -> asio::awaitable<void> { co_return; }());
      }));
  const auto succeeding = std::make_shared<FakeComponent>();
  dovrel::test::run_sync(runtime, tray_update_check(handle(succeeding), in_flight));

  std::vector<std::string> warnings;
  for (const std::string& line : lines()) {
    if (line.starts_with(" WARN"))
      warnings.push_back(line);
  }
  // Exactly two warnings: the trigger wrappers log the failure under their own target, and the
  // success adds none.
  EXPECT_THAT(warnings, ElementsAre(" WARN dovrel_print_agent_lib: manual update check failed "
                                    "error=could not download the manifest",
                                    " WARN dovrel_print_agent_lib: startup update check failed "
                                    "error=could not download the manifest"));
  EXPECT_EQ(lines().back(),
            " INFO dovrel_print_agent_lib::updater: no update available trigger=\"tray_menu\"");
  EXPECT_FALSE(in_flight->load());
}

// Measured with the runtime's own clock; only a lower bound is checked, as the timer may wait
// longer.
TEST(UpdateDelay, TheRuntimeTimerWaitsTheWholeDelay) {
  runtime::Runtime runtime{2, 1};
  const auto start = runtime::Clock::now();
  dovrel::test::run_sync(runtime, wait_on_runtime_timer(30ms));
  EXPECT_GE(runtime::Clock::now() - start, 30ms);
}

}  // namespace
}  // namespace dovrel::app
