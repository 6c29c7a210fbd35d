#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace dovrel::updater {

// The running program's file, as the kernel knows it (symbolic links resolved). Read it
// before the file is replaced: afterwards the kernel names the old, deleted file.
Result<std::filesystem::path> own_executable();

// The running program's command line, its name included, as it was started.
Result<std::vector<std::string>> own_arguments();

// The program that an update replaced, held open rather than kept under a name of its own:
// it can be put back while the new program has not started, and nothing of it is left on
// the disk once the new program runs (the descriptor is closed by the exec).
class PreviousProgram {
 public:
  PreviousProgram(std::filesystem::path target, UniqueFd file)
      : target_(std::move(target)), file_(std::move(file)) {}

  // Puts the previous program back in place of the new one, the same way the update came:
  // a whole new file renamed over it.
  Status put_back() const;

 private:
  std::filesystem::path target_;
  UniqueFd file_;
};

// Puts `content` in place of the file `target` in one step: written to a new file beside
// it, given the target's permission bits, flushed to the disk and renamed over the target,
// and the directory flushed. On every failure the target is left as it was and the new
// file is removed. On success, the program it replaced.
Result<PreviousProgram> replace_executable(const std::filesystem::path& target,
                                           std::string_view content);

// Ends this process's child processes and reaps them: each is asked to stop, and those
// still running after `grace` are killed. An exec keeps the process, so the children of
// the program it replaced (the web view's processes, which end once the exec has closed
// their connection) become children of the new program: a program that an update may
// have started calls this first, before it starts any child of its own, so that none of
// them is left unreaped. The replaced program keeps its children until the exec has
// worked, so that a failed exec leaves it whole.
void end_child_processes(std::chrono::milliseconds grace = std::chrono::seconds(1));

// Starts `program` in place of this process, with `arguments` (the first being the name
// the program sees) and this process's environment. Every descriptor above standard error
// is made close-on-exec first, so that the new program holds nothing of this one (locks,
// listening sockets). Returns only when the program could not be started.
Status exec_program(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments);

}  // namespace dovrel::updater
