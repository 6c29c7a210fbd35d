#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace dovrel {

// Files written whole: a reader finds the old content or the new, never a part of either.

// The step at which writing a file failed; callers word their errors by it.
enum class FileWriteStep { create, write, set_mode, flush, close, rename };

struct FileWriteFailure {
  FileWriteStep step;
  // What the step worked on: the directory for `create`, else the new file.
  std::string path;
  // os_error_text's text of the failing call, or write_all's own.
  std::string error;

  // The step, its file and the error in words: "cannot flush <path>: <error>".
  std::string describe() const;
};

using FileWritten = std::expected<void, FileWriteFailure>;

// Writes all of `content` to `fd`, a new and empty file at `path`, gives it `mode` whatever
// the umask, flushes it to the disk and closes it: the first failure of these. The file is
// closed on every path; removing it after a failure is the caller's.
FileWritten write_new_file(UniqueFd fd, const std::string& path, std::string_view content,
                           mode_t mode);

// Puts `content` in place of `target`: written to a new file in the target's directory
// named `temp_name` and six random characters (its owner's alone until it is complete),
// given `mode`, flushed, renamed over the target, and the directory flushed so that the
// rename survives a power cut too. On every failure the target is left as it was and the
// new file is removed; the directory's flush is not a failure, since the file is whole and
// in place by then.
FileWritten write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                  mode_t mode, std::string_view temp_name);

}  // namespace dovrel
