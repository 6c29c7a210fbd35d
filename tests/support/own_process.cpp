/*
 * Reruns the current Google Test test alone in a fresh copy of this test program and reports that
 * copy's result as failures of the calling run. An environment variable carries the test's full
 * name into the copy, and a copy whose own test matches it returns false and runs the body instead
 * of spawning again. The parent starts the copy with a filter for that one test and sends all of
 * its output to a file in a temporary directory. It then waits a bounded time and checks both the
 * exit status and the summary line.
 */
#include "support/own_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace dovrel::test {

namespace {

// The copy finds this variable set to its own "Suite.Case" name, and that match is what stops the
// rerun from repeating without end.
constexpr const char* kMarker = "DOVREL_TEST_OWN_PROCESS";
// The copy is killed once this limit passes.
constexpr auto kDeadline = std::chrono::minutes(3);

}  // namespace

bool rerun_in_own_process() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* marker = ::getenv(kMarker); marker != nullptr && name == marker)
    return false;

  TempDir dir;
  const std::string output = (dir / "output.txt").string();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Any inherited marker entry is left out, so the copy sees exactly one: the one pushed below.
    if (std::strncmp(*e, kMarker, std::strlen(kMarker)) != 0)
      env.emplace_back(*e);
  }
  env.push_back(std::string(kMarker) + "=" + name);
  // /proc/self/exe is this very test binary, and the filter limits the run to the one named test.
  const std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + name};

  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error goes to the same file as standard output, so the log holds everything the copy
  // printed.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "could not run the test in a process of its own: " << std::strerror(rc);
    return true;
  }

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    // WNOHANG lets the loop check the deadline between tries, which are 10 ms apart.
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!exited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The copy is killed and then reaped, so no zombie remains before the failure is reported.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the test did not finish in time:\n" << read_file(output);
    return true;
  }
  const std::string log = read_file(output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test failed in its own process:\n" << log;
  } else if (log.find("[  PASSED  ] 1 test.") == std::string::npos) {
    // An exit status of 0 alone does not show the test ran, because a filter that matches no test
    // also exits with 0. The summary line for exactly one passed test is the proof.
    ADD_FAILURE() << "the test did not run in its own process:\n" << log;
  }
  // The parent returns true on every path, so the caller ends the test there.
  return true;
}

}  // namespace dovrel::test
