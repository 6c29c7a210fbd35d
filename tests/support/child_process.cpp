#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace dovrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Starts the program with standard input on /dev/null and standard output (and standard
// error, when `both`) on the write end of a new pipe, whose read end it returns. The
// child gets SIGKILL when the thread that started it ends.
pid_t start(const std::vector<std::string>& argv, bool both, int& read_end) {
  // Everything the child needs is made before fork: it may only make async-signal-safe calls.
  const auto found = find_program(argv.at(0));
  if (!found)
    throw std::runtime_error("could not find " + argv.at(0) + " on PATH");
  const std::string program = *found;
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    if (both)
      ::dup2(pipe_ends[1], STDERR_FILENO);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(pipe_ends[1]);
  if (pid < 0) {
    ::close(pipe_ends[0]);
    throw std::runtime_error("fork failed");
  }
  read_end = pipe_ends[0];
  return pid;
}

// Reads what is there; false at the end of the output or when the time ran out.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

ProgramRun run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int output = -1;
  const pid_t pid = start(argv, true, output);
  ProgramRun run;
  const auto deadline = Clock::now() + timeout;
  while (read_some(output, run.output, deadline)) {
  }
  ::close(output);
  if (Clock::now() >= deadline)
    ::kill(pid, SIGKILL);
  run.exit_status = reap(pid);
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv) {
  pid_ = start(argv, false, output_);
}

BackgroundProgram::~BackgroundProgram() {
  ::kill(pid_, SIGKILL);
  reap(pid_);
  ::close(output_);
}

std::optional<std::string> BackgroundProgram::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (!read_some(output_, pending_, deadline))
      return std::nullopt;
  }
}

}  // namespace dovrel::test
