#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::test {

// The program's path: `name` itself when it holds a slash, else the first executable of
// that name in a folder of PATH.
std::optional<std::string> find_program(const std::string& name);

struct ProgramRun {
  int exit_status = -1;  // the exit code, or -1 when the program did not exit by itself
  std::string output;    // its standard output and standard error, interleaved
};

// Runs a program (found on PATH unless its name holds a slash) with its standard input on
// /dev/null and waits for it; killed when `timeout` passes first.
ProgramRun run_program(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A program running in the background, its standard output read line by line (its
// standard error goes where this process's goes). Killed, by its process id, and reaped
// when the object goes, and killed as well when this process ends first.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The next line of its output, without the line feed; nothing when none comes in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

}  // namespace dovrel::test
