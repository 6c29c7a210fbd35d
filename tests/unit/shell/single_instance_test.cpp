/*
 * Exercises the single-instance claim across real processes through the probe program at kProbe,
 * whose output tells whether it became the running instance or handed over. Each test gets a
 * private directory (mode 0700) where the claim keeps a socket and a lock named after the
 * identifier and the user id. The tests cover handing over arguments and working directory, the
 * modes and owners of the files, a peer of another user, a socket left by a killed process,
 * replacement by exec, a start during the running instance's slow end, a lock held with nothing
 * answering, and the choice of directory from the environment.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

constexpr const char* kProbe = DOVREL_SINGLE_INSTANCE_PROBE;

// The user id in the name gives each user on one machine their own socket and lock.
std::string stem() {
  return "com.dovrel.printagent-" + std::to_string(::getuid());
}

class SingleInstance : public ::testing::Test {
 protected:
  // Makes the directory owner-only; the foreign-peer test loosens it on purpose.
  SingleInstance() { fs::permissions(dir_.path(), fs::perms::owner_all); }

  std::unique_ptr<ChildProcess> start(std::string mode, std::vector<std::string> args = {},
                                      std::string cwd = {}, std::string timeout_ms = "3000") {
    // This is the argument layout the probe reads: directory, reach timeout in milliseconds, mode,
    // then any extra arguments that become part of the hand-over.
    std::vector<std::string> argv{kProbe, dir_.path().string(), timeout_ms, std::move(mode)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(ChildProcess::Options{argv, {}, std::move(cwd)});
  }

  // Starts the running instance and waits until it says so.
  std::unique_ptr<ChildProcess> start_primary() {
    auto primary = start("serve");
    const auto line = primary->wait_for_line("primary", 10s);
    EXPECT_TRUE(line) << primary->transcript();
    return primary;
  }

  // A later start with these arguments from this directory: it must hand over to the agent
  // of process `agent` and end with 0 at once.
  void hand_over(const std::vector<std::string>& args, const std::string& cwd, pid_t agent) {
    auto second = start("serve", args, cwd);
    const auto code = second->wait_exit(10s);
    ASSERT_TRUE(code) << "a later start did not end";
    EXPECT_EQ(*code, 0) << second->transcript();
    // The whole transcript must be this one line, carrying the running instance's pid.
    EXPECT_EQ(second->transcript(), "handed over to " + std::to_string(agent) + "\n");
  }

  fs::path socket_path() const { return dir_ / (stem() + ".sock"); }
  fs::path lock_path() const { return dir_ / (stem() + ".lock"); }

  test::TempDir dir_;
};

TEST_F(SingleInstance, ALaterStartHandsOverItsArgumentsAndWorkingDirectoryAndEndsWithZero) {
  auto primary = start_primary();
  test::TempDir elsewhere;
  // The empty argument and the non-ASCII text must arrive intact.
  const std::vector<std::string> args{"--flag", "two words", "ünïcode", ""};
  hand_over(args, elsewhere.path().string(), primary->pid());

  const auto line = primary->read_line(10s);
  ASSERT_TRUE(line) << primary->transcript();
  const auto launch = nlohmann::json::parse(*line);
  // The hand-over carries the later start's full argv, including the probe path and its own
  // directory, timeout and mode.
  std::vector<std::string> expected{kProbe, dir_.path().string(), "3000", "serve"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(launch["args"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(launch["cwd"].get<std::string>(), elsewhere.path().string());

  // The agent keeps answering: a third start is handed over as well.
  hand_over({"again"}, dir_.path().string(), primary->pid());
  // The running instance keeps answering after a hand-over, so a third start reaches it as well.
  EXPECT_TRUE(primary->wait_for_line("again", 10s)) << primary->transcript();
}

TEST_F(SingleInstance, TheSocketAndLockAreThisUsersAlone) {
  auto primary = start_primary();
  struct stat info {};
  ASSERT_EQ(::stat(socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::getuid());
  ASSERT_EQ(::stat(lock_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SingleInstance, APeerOfAnotherUserIsDroppedUnanswered) {
  if (!test::can_act_as_other_user())
    GTEST_SKIP() << "needs root to connect as another user";
  auto primary = start_primary();
  // Past the file mode (which alone keeps other users out), the agent checks who is calling.
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
  // Opens the directory too, so the other user can reach the socket at all.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);

  const std::string path = socket_path().string();  // named after the agent's user
  const int code = test::run_as_other_user([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most size minus one bytes are copied, so sun_path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      return 11;
    // A well-formed hand-over: one text, the empty working directory. The agent may have
    // dropped the connection before it arrives.
    const char launch[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    (void)::send(fd, launch, sizeof(launch), MSG_NOSIGNAL);
    char ack = 0;
    // 0 means connected but no byte came back; 13 means the agent answered; 11 means the connect
    // failed.
    return ::recv(fd, &ack, 1, 0) == 1 ? 13 : 0;
  });
  EXPECT_EQ(code, 0) << "the foreign peer got an answer (or could not connect)";

  // Nothing was handed over, and the agent still serves its own user.
  hand_over({"own user"}, dir_.path().string(), primary->pid());
  // The next line the agent prints is the own-user launch, so the foreign peer produced no
  // hand-over line.
  const auto line = primary->read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("own user"), std::string::npos) << *line;
}

TEST_F(SingleInstance, ASocketLeftByAKilledAgentIsTakenOver) {
  auto first = start_primary();
  // SIGKILL skips any cleanup, so the socket file stays. The kernel releases a flock when the
  // holding process dies.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait_exit(10s));
  ASSERT_TRUE(fs::exists(socket_path())) << "the killed agent should leave its socket behind";

  auto next = start_primary();
  // The new instance serves on the socket path, so the stale socket did not block it.
  hand_over({"after the kill"}, dir_.path().string(), next->pid());
  EXPECT_TRUE(next->wait_for_line("after the kill", 10s)) << next->transcript();
}

TEST_F(SingleInstance, AnAgentThatReplacesItselfByExecLeavesTheLockToItsSuccessor) {
  auto agent = start("exec");
  const auto before = agent->wait_for_line("primary", 10s);
  ASSERT_TRUE(before) << agent->transcript();
  const auto after = agent->wait_for_line("primary", 10s);
  ASSERT_TRUE(after) << "the program after exec did not become the running instance:\n"
                     << agent->transcript();
  // The same pid printed twice shows that exec kept the process. The program after exec claims
  // again and must win.
  EXPECT_EQ(*before, *after);  // the same process
  hand_over({"to the successor"}, dir_.path().string(), agent->pid());
  EXPECT_TRUE(agent->wait_for_line("to the successor", 10s)) << agent->transcript();
}

TEST_F(SingleInstance, AStartDuringTheAgentsEndIsNotHandedOverAndBecomesTheAgentWhenItHasGone) {
  auto ending = start("quit");
  ASSERT_TRUE(ending->wait_for_line("primary", 10s)) << ending->transcript();
  // It answers until its end begins, which this hand-over sets off.
  hand_over({"before the end"}, dir_.path().string(), ending->pid());
  ASSERT_TRUE(ending->wait_for_line("quitting", 10s)) << ending->transcript();

  // Each part of the end (answering no more, then gone from its socket but not yet from the
  // lock) lasts longer than the next start tries to reach an agent that does not answer.
  auto next = start("serve", {"during the end"}, {}, "300");
  // Checks that the ending agent is still alive, so the start really overlapped its end.
  ASSERT_FALSE(ending->wait_exit(0ms)) << "the end was over before the next start came";
  const auto line = next->read_line(10s);
  ASSERT_TRUE(line) << next->transcript();
  // The next start's first line names its own pid as primary: it did not hand over to the ending
  // agent.
  EXPECT_EQ(*line, "primary " + std::to_string(next->pid())) << next->transcript();
  EXPECT_EQ(ending->wait_exit(10s), 0);
  // The launch "during the end" never reached the ending agent.
  EXPECT_EQ(ending->transcript().find("during the end"), std::string::npos) << ending->transcript();

  hand_over({"to the next"}, dir_.path().string(), next->pid());
  EXPECT_TRUE(next->wait_for_line("to the next", 10s)) << next->transcript();
}

TEST_F(SingleInstance, AHeldLockWithoutAnAnsweringAgentFailsAfterTheTimeout) {
  // The test itself holds the lock with no socket, so the claim sees an instance that never
  // answers.
  const int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The probe gets a 200 ms reach timeout.
  auto second = start("serve", {}, {}, "200");
  const auto code = second->wait_exit(10s);
  ::close(fd);
  ASSERT_TRUE(code);
  // 3 is the probe's exit code for a failed claim.
  EXPECT_EQ(*code, 3);
  EXPECT_NE(second->transcript().find("is running but does not answer"), std::string::npos)
      << second->transcript();
}

TEST_F(SingleInstance, AStartGivesUpOnAnAgentWhoseEndDoesNotFinish) {
  auto stuck = start("stuck");
  ASSERT_TRUE(stuck->wait_for_line("primary", 10s)) << stuck->transcript();
  hand_over({"set off the end"}, dir_.path().string(), stuck->pid());
  ASSERT_TRUE(stuck->wait_for_line("quitting", 10s)) << stuck->transcript();

  const auto before = std::chrono::steady_clock::now();
  // Calls the claim in-process with an empty launch. The options give the directory, a 100 ms
  // reach timeout and 600 ms as the third value, which the elapsed-time check below relies on.
  auto claim = claim_single_instance("com.dovrel.printagent", {}, {dir_.path(), 100ms, 600ms});
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("is running but does not answer"), std::string::npos)
      << claim.error();
  // It waited for the end it saw under way, not only for an answer.
  EXPECT_GE(waited, 600ms);
}

TEST_F(SingleInstance, ALockFileOfAnotherUserIsRefused) {
  if (!test::can_act_as_other_user())
    GTEST_SKIP() << "needs root to create a file for another user";
  test::write_file(lock_path(), "");
  // The lock path exists but belongs to another user, so the claim refuses it instead of using it.
  ASSERT_EQ(::chown(lock_path().c_str(), test::kOtherUserId, test::kOtherGroupId), 0);
  auto claim = claim_single_instance("com.dovrel.printagent", {}, {dir_.path(), 100ms});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("belongs to another user"), std::string::npos) << claim.error();
}

TEST(SingleInstanceDir, IsTheRuntimeDirWhenItIsAbsoluteElseTheTemporaryDirectory) {
  test::TempDir runtime;
  {
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    // An absolute XDG_RUNTIME_DIR is used as it is.
    EXPECT_EQ(single_instance_dir(), runtime.path());
  }
  // Points TMPDIR at the same directory, so the fallback to the temporary directory can be
  // observed.
  test::ScopedEnv tmp("TMPDIR", runtime.path().string());
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
    // An unset (empty optional) or relative XDG_RUNTIME_DIR is ignored in favour of the temporary
    // directory.
    test::ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(single_instance_dir(), runtime.path());
  }
}

}  // namespace
}  // namespace dovrel::shell
