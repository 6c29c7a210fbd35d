/*
 * Tests the stop-signal handling: take_stop_signals makes SIGHUP, SIGTERM and SIGINT stop ending
 * the process, wait_for_stop_signal hands them to the caller one at a time, and end_by_signal ends
 * the process by a given signal. Each case runs in a forked child, so signals sent there cannot
 * end the test program. Exit codes 10 and 11 mark the step that failed.
 */
#include "core/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace dovrel {
namespace {

// Runs `body` in a process of its own, which ends with what it returns; its wait status.
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return status;
}

TEST(StopSignals, TakenTheyNoLongerEndTheProcessAndComeToTheWaitingThreadInOrder) {
  const int status = in_child([] {
    if (!take_stop_signals())
      return 10;
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    for (const int expected : {SIGHUP, SIGTERM, SIGINT}) {
      if (wait_for_stop_signal() != expected)
        return 11;
    }
    return 0;
  });
  // Exiting normally shows that none of the signals ended the child.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignals, OneThatTheProcessWasStartedWithIgnoredStaysIgnored) {
  const int status = in_child([] {
    ::signal(SIGHUP, SIG_IGN);
    if (!take_stop_signals())
      return 10;
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGTERM);
    return wait_for_stop_signal() == SIGTERM ? 0 : 11;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignals, EndingBySignalEndsTheProcessAsTheSignalWouldHave) {
  const int status = in_child([] {
    if (!take_stop_signals())
      return 10;
    ::kill(::getpid(), SIGINT);
    end_by_signal(wait_for_stop_signal());
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace dovrel
