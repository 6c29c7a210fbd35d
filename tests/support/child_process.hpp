#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace dovrel::test {

// The program's path: `name` itself when it holds a slash, else the first executable of
// that name in a folder of PATH.
std::optional<std::string> find_program(const std::string& name);

// A program the test starts, whose standard output and error it reads line by line through
// one pipe. Killed and reaped when the object goes, if it still runs.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path (searched on PATH)
    // "NAME=VALUE" sets a variable for the child, a bare "NAME" removes it.
    std::vector<std::string> env;
    std::string cwd;  // empty: the test's
  };

  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line (without its line feed); nothing when the time-out passes or the output
  // ends first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines until one contains `text` and returns it.
  std::optional<std::string> wait_for_line(std::string_view text,
                                           std::chrono::milliseconds timeout);
  // Everything read so far, for failure messages.
  const std::string& transcript() const { return transcript_; }

  // The exit code, or 128 + the signal that ended it; nothing when it still runs after the
  // time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int number);

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  std::string pending_;
  std::string transcript_;
  std::optional<int> exit_code_;
};

struct CommandOutput {
  int exit_code = -1;  // as ChildProcess::wait_exit; -1 when it did not end in time
  std::string output;  // standard output and error together
};

// Runs a program to its end (at most `timeout`) and returns what it wrote.
CommandOutput run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace dovrel::test
