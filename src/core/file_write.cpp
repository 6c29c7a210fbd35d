/*
 * Writes files whole. write_new_file runs write, mode, fsync and close on an already open
 * descriptor and stops at the first failure. write_file_atomically creates a temporary file beside
 * the target with mkostemp, hands it to write_new_file, renames it over the target and then fsyncs
 * the directory. Each failure carries its step and path as a FileWriteFailure, which describe
 * turns into a message.
 */
#include "core/file_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fd_io.hpp"
#include "core/os_error.hpp"

namespace dovrel {

namespace {

std::unexpected<FileWriteFailure> failed(FileWriteStep step, std::string path, std::string error) {
  return std::unexpected<FileWriteFailure>(
      FileWriteFailure{step, std::move(path), std::move(error)});
}

// Takes errno as the error text, so it must be called straight after the failing call, before
// anything else can change errno.
std::unexpected<FileWriteFailure> failed(FileWriteStep step, std::string path) {
  return failed(step, std::move(path), os_error_text(errno));
}

}  // namespace

std::string FileWriteFailure::describe() const {
  switch (step) {
    case FileWriteStep::create:
      return fmt::format("cannot create a file in {}: {}", path, error);
    case FileWriteStep::write:
      return fmt::format("cannot write {}: {}", path, error);
    case FileWriteStep::set_mode:
      return fmt::format("cannot set the permissions of {}: {}", path, error);
    case FileWriteStep::flush:
      return fmt::format("cannot flush {}: {}", path, error);
    case FileWriteStep::close:
      return fmt::format("cannot close {}: {}", path, error);
    case FileWriteStep::rename:
      return fmt::format("cannot rename {} over it: {}", path, error);
  }
  // Reached only for a step value outside the enumerators, such as one cast from an integer.
  return fmt::format("{}: {}", path, error);
}

FileWritten write_new_file(UniqueFd fd, const std::string& path, std::string_view content,
                           mode_t mode) {
  if (auto written = write_all(fd.get(), content); !written)
    return failed(FileWriteStep::write, path, std::move(written.error()));
  // After the content: a program being installed is not runnable while it is incomplete.
  if (::fchmod(fd.get(), mode) != 0)
    return failed(FileWriteStep::set_mode, path);
  if (::fsync(fd.get()) != 0)
    return failed(FileWriteStep::flush, path);
  // A failed close may mean that written data is lost.
  if (fd.close() != 0)
    return failed(FileWriteStep::close, path);
  return {};
}

FileWritten write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                  mode_t mode, std::string_view temp_name) {
  const std::filesystem::path dir = target.parent_path();
  // With temp_name "x." and a directory /d, the template is /d/x.XXXXXX; mkostemp replaces the six
  // X's in place in temp's own buffer.
  std::string temp = (dir / fmt::format("{}XXXXXX", temp_name)).string();
  // mkostemp makes it 0600 at most: nobody else can open it while it is incomplete.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd)
    return failed(FileWriteStep::create, dir.string());

  FileWritten written = write_new_file(std::move(fd), temp, content, mode);
  // The rename is tried only when the write succeeded; a failed rename reports the temporary
  // file's path.
  if (written && ::rename(temp.c_str(), target.c_str()) != 0)
    written = failed(FileWriteStep::rename, temp);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }

  // The rename itself reaches the disk only with the directory.
  const UniqueFd directory(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory)
    ::fsync(directory.get());
  return {};
}

}  // namespace dovrel
