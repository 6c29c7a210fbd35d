/*
 * Checks that run_on_thread_with_stack runs the work on a thread with the asked name and stack
 * size, and that its result tells a thread that never started apart from work that threw.
 */
#include "shell/stack_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace dovrel::shell {
namespace {

TEST(StackThread, RunsTheWorkOnANamedThreadWithTheAskedStack) {
  std::size_t stack = 0;
  std::string name;
  // Linux keeps at most 15 characters of a thread name plus the ending NUL, so this longer name is
  // expected back cut to its first 15 characters.
  const auto run = run_on_thread_with_stack(kConfigThreadStack, "app-config-thread-long", [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof(buffer));
    name = buffer;
  });
  ASSERT_TRUE(run);
  EXPECT_EQ(kConfigThreadStack, 8u * 1024 * 1024);
  // At least, not equal: the stack the thread reports may be rounded up from the size asked for.
  EXPECT_GE(stack, kConfigThreadStack);
  EXPECT_EQ(name, "app-config-thre");
}

TEST(StackThread, TellsAThreadThatCouldNotStartFromWorkThatFailed) {
  // Half the address space cannot be given as a stack, so the thread never starts and the work
  // never runs.
  const auto huge = run_on_thread_with_stack(std::numeric_limits<std::size_t>::max() / 2, "huge",
                                             [] { FAIL() << "must not run"; });
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ThreadRunFailure::Kind::NotStarted);

  // An exception thrown by the work comes back as a Failed result carrying its what() text.
  const auto threw = run_on_thread_with_stack(kConfigThreadStack, "threw",
                                              [] { throw std::runtime_error("no pages"); });
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error().kind, ThreadRunFailure::Kind::Failed);
  EXPECT_EQ(threw.error().text, "no pages");
}

}  // namespace
}  // namespace dovrel::shell
