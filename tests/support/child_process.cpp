/*
 * Starts a program with posix_spawnp, with standard input read from /dev/null and both standard
 * output and error written into one pipe whose read end the object keeps. read_line gathers the
 * pipe's bytes into pending_ to split them into lines and into transcript_ to keep everything
 * read. wait_exit reaps the child by polling waitpid, then drains what is left in the pipe. Once
 * the exit code is stored, signal does nothing and the destructor does not kill; until then the
 * destructor kills with SIGKILL and reaps.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace dovrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Starts from the parent's environment in a map, so a change replaces the inherited entry and the
// result comes out sorted by name. For example, the changes {"A=1", "B"} set A to 1 and drop B.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    if (eq == std::string::npos)
      vars.erase(change);
    else
      vars[change.substr(0, eq)] = change.substr(eq + 1);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars)
    env.push_back(name + "=" + value);
  return env;
}

// Clamped at zero because poll treats a negative time-out as waiting without end.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty PATH entry, as in "a::b", means the current folder.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

ChildProcess::ChildProcess(Options options) {
  int pipe_fds[2];
  // O_CLOEXEC keeps the read end out of the child; the child gets the write end only through the
  // dup2 copies on 1 and 2.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  if (!options.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  const auto env = child_environment(options.env);
  std::vector<char*> argv;
  for (auto& a : options.argv)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never see end of file after the child
  // exits, and read_line would only give up at its time-out.
  write_end.reset();
  if (rc != 0)
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  out_ = std::move(read_end);
}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Bytes after the last line feed wait in pending_ for the next call, so a final line without a
    // line feed is never returned, though it is in the transcript.
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd fd{out_.get(), POLLIN, 0};
    if (::poll(&fd, 1, remaining_ms(deadline)) <= 0)
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_.get(), buffer, sizeof(buffer));
    // Zero means the child closed its output.
    if (n <= 0)
      return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
    transcript_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view text,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each read gets only the time left, so the whole wait stays within `timeout`. Lines that do not
  // match are dropped, apart from the transcript.
  while (auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
    if (line->find(text) != std::string::npos)
      return line;
  }
  return std::nullopt;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_)
    return exit_code_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG plus a 5 ms sleep lets the deadline be checked.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What it wrote before it ended belongs to the transcript too.
      while (read_line(std::chrono::milliseconds(100))) {
      }
      return exit_code_;
    }
    if (Clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// After reaping, the pid may belong to another process, so it is not signalled.
void ChildProcess::signal(int number) {
  if (!exit_code_)
    ::kill(pid_, number);
}

CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildProcess child({argv, {}, {}});
  const auto deadline = Clock::now() + timeout;
  CommandOutput result;
  // Reads to end of output or the deadline, keeping only the transcript.
  while (child.read_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
  }
  result.output = child.transcript();
  // Whatever time is left, possibly none, goes to the wait; if the child still runs, the
  // destructor kills it.
  result.exit_code =
      child.wait_exit(std::chrono::milliseconds(remaining_ms(deadline))).value_or(-1);
  return result;
}

}  // namespace dovrel::test
