/*
 * Tests that UniqueFd closes its descriptor exactly once, however ownership is moved, released or
 * reset, and that close() returns close's own result.
 */
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dovrel {
namespace {

bool is_open(int fd) {
  // F_GETFD fails on a descriptor that is not open, which is how these tests see a close.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceWhereverOwnershipMoves) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    // A moved-from UniqueFd is left empty, so only third closes raw, when the scope ends.
    EXPECT_FALSE(first.valid());
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(released));
  // reset with a descriptor takes ownership again, and reset() with none closes it.
  kept.reset(released);
  kept.reset();
  EXPECT_FALSE(is_open(released));
}

TEST(UniqueFd, AnExplicitCloseGivesTheClosesOwnResult) {
  UniqueFd file(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int raw = file.get();
  EXPECT_EQ(file.close(), 0);
  EXPECT_FALSE(file);
  EXPECT_FALSE(is_open(raw));
  errno = 0;
  // Closing an empty UniqueFd returns -1 with EBADF.
  EXPECT_EQ(file.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace dovrel
