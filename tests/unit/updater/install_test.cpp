/*
 * Tests the updater's install steps against real files and processes in a temporary directory.
 * replace_executable must swap the program's bytes for new ones while keeping its mode and leaving
 * no extra entry in the directory. A descriptor opened before the swap must still read the old
 * content, and the returned handle's put_back must restore the previous program. The failure cases
 * check the exact error text and that nothing was changed. exec_program must report why a start
 * failed, and end_child_processes must leave no unreaped child of the test process.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dovrel::updater {
namespace {

namespace fs = std::filesystem;
using dovrel::test::read_file;
using dovrel::test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the entry names in dir. The tests compare the result against a single name, so the order
// of the iteration does not matter.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(ReplaceExecutable, PutsTheNewFileInPlaceWithTheOldModeWhileTheOldOneStaysReadable) {
  dovrel::test::TempDir dir;
  const fs::path program = dir / "agent";
  write_file(program, "old program");
  fs::permissions(program, fs::perms(0710));
  // As the running program holds its file: the update must not write into it.
  const int running = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);

  ASSERT_TRUE(replace_executable(program, "new program"));
  EXPECT_EQ(read_file(program), "new program");
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0710));
  EXPECT_THAT(names_in(dir.path()), ElementsAre("agent"));
  // The buffer is zero-filled, so std::string(old) stops right after the 11 bytes that pread
  // returns.
  char old[32] = {};
  // 11 is the length of "old program". Reading the old text through the descriptor opened before
  // the update shows that the update did not write into the file that descriptor refers to.
  EXPECT_EQ(::pread(running, old, sizeof old, 0), 11);
  EXPECT_EQ(std::string(old), "old program");
  ::close(running);
}

TEST(ReplaceExecutable, ThePreviousProgramCanBePutBackWithoutAnyFileKeptBesideIt) {
  dovrel::test::TempDir dir;
  const fs::path program = dir / "agent";
  // The restored file must match all 200,000 bytes, so a partial restore would fail the
  // comparison.
  const std::string old_program(200'000, 'o');
  write_file(program, old_program);
  fs::permissions(program, fs::perms(0750));

  auto previous = replace_executable(program, "new program that cannot start");
  ASSERT_TRUE(previous) << previous.error();
  // The directory holds only agent both after the install and after put_back, so no backup file
  // sits beside the program at either point.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("agent"));
  ASSERT_TRUE(previous->put_back());
  EXPECT_EQ(read_file(program), old_program);
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));
  EXPECT_THAT(names_in(dir.path()), ElementsAre("agent"));
}

TEST(ReplaceExecutable, FailsWithoutTouchingAnythingWhereItCannotWrite) {
  dovrel::test::TempDir dir;
  const fs::path program = dir / "agent";
  write_file(program, "old program");
  fs::permissions(program, fs::perms(0755));
  // Only the directory becomes read-only; the program itself stays writable at 0755. The expected
  // error therefore names the directory, where the new file could not be created.
  fs::permissions(dir.path(), fs::perms(0555));

  // Root may write anywhere: the attempt is made as an unprivileged user then.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  // Forking keeps the change of user to the child, so the parent's checks run under the original
  // user.
  const pid_t child = ::fork();
  if (child == 0) {
    // Under root, the group ids are dropped before the user ids, because after setresuid the
    // process could no longer change its groups. Exit code 2 keeps a failed drop apart from the
    // expected failure, which is code 1.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    const auto replaced = replace_executable(program, "new program");
    // The error text goes back through the pipe because the child leaves with _exit and its own
    // expectations never reach the parent.
    const std::string error = replaced ? "" : replaced.error();
    [[maybe_unused]] const auto written = ::write(pipe_ends[1], error.data(), error.size());
    ::_exit(replaced ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string error;
  char buffer[512];
  // Reads until end of file, which comes when the child exits. This only works because the parent
  // closed its own write end first; otherwise the read would block.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    error.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1) << error;

  EXPECT_EQ(error, "could not install the update over " + program.string() +
                       ": cannot create a file in " + dir.path().string() +
                       ": Permission denied (os error 13)");
  EXPECT_EQ(read_file(program), "old program");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("agent"));
}

TEST(ReplaceExecutable, RefusesATargetThatIsNoProgramFile) {
  dovrel::test::TempDir dir;
  const auto missing = replace_executable(dir / "missing", "new");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("cannot read the installed program: No such file or "
                                         "directory (os error 2)"));
  const auto directory = replace_executable(dir.path(), "new");
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error(), HasSubstr("the installed program is not a regular file"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ExecProgram, ReturnsWhyWhenTheProgramCannotStart) {
  dovrel::test::TempDir dir;
  const fs::path program = dir / "agent";
  write_file(program, "not runnable");
  // Mode 0644 has no execute bit, so the exec fails with EACCES, which is reported as os error 13.
  // Had the exec succeeded, it would have replaced the test process.
  fs::permissions(program, fs::perms(0644));
  const Status started = exec_program(program, {program.string()});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not start the updated program " + program.string() +
                                 ": Permission denied (os error 13)");
}

TEST(EndChildProcesses, StopsAndReapsEveryChildAndKillsThoseThatIgnoreTheRequest) {
  using namespace std::chrono_literals;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // Forks one child. exit_at_once makes it end immediately; otherwise it optionally ignores
  // SIGTERM, signals that it is ready and then waits in pause until a signal ends it.
  const auto start_child = [&](bool ignore_stop, bool exit_at_once) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (exit_at_once)
        ::_exit(0);
      if (ignore_stop)
        ::signal(SIGTERM, SIG_IGN);
      // The byte is written only after the SIGTERM disposition is set. The parent's two one-byte
      // reads therefore guarantee that both running children are in place before
      // end_child_processes sends its request.
      [[maybe_unused]] const auto written = ::write(ready[1], "r", 1);
      while (true)
        ::pause();
    }
    return child;
  };
  const std::vector<pid_t> children{start_child(false, false), start_child(true, false),
                                    start_child(false, true)};
  // Both running children are ready for the request to stop, and the third is a zombie.
  char got[2];
  ASSERT_EQ(::read(ready[0], got, 1), 1);
  ASSERT_EQ(::read(ready[0], got + 1, 1), 1);
  siginfo_t info{};
  // WNOWAIT waits until the third child has exited but leaves it unreaped, so end_child_processes
  // must reap a zombie as well.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(children[2]), &info, WEXITED | WNOWAIT), 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // The child that ignores SIGTERM can only end through the kill that follows the 100 ms limit.
  end_child_processes(100ms);
  for (const pid_t child : children) {
    // A return of -1 with ECHILD means the pid is no longer a child that can be waited for, so it
    // was already reaped.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << child;
    EXPECT_EQ(errno, ECHILD) << child;
  }
}

}  // namespace
}  // namespace dovrel::updater
