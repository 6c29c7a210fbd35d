#include "core/fd_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os_error.hpp"

namespace dovrel {

namespace {

// The largest count one call is given, so that the count fits a signed 32-bit int.
constexpr std::size_t kMaxChunk = 2'147'483'647;
constexpr std::size_t kReadChunk = 64 * 1024;

// Repeats `step(done, count)`, one call on the `count` bytes that follow the `done` that
// went through, until `size` bytes have. A call that moves no byte fails with `ended`.
template <class Step>
Status transfer_all(std::size_t size, std::string_view ended, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = step(done, std::min(size - done, kMaxChunk));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(os_error_text(errno));
    }
    if (n == 0)
      return fail(std::string(ended));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Repeats `step(into, count, done)`, one read of up to `count` bytes after the `done` read
// so far, until it reads nothing.
template <class Step>
Result<std::string> read_until_end(Step step) {
  std::string text;
  for (;;) {
    const std::size_t done = text.size();
    text.resize(done + kReadChunk);
    const ssize_t got = step(text.data() + done, kReadChunk, done);
    if (got < 0) {
      const int error = errno;
      text.resize(done);
      if (error == EINTR)
        continue;
      return fail(os_error_text(error));
    }
    text.resize(done + static_cast<std::size_t>(got));
    if (got == 0)
      return text;
  }
}

constexpr std::string_view kShortWrite = "failed to write whole buffer";

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  return transfer_all(bytes.size(), kShortWrite, [&](std::size_t done, std::size_t count) {
    return ::write(fd, bytes.data() + done, count);
  });
}

Status send_all(int fd, std::string_view bytes) {
  return transfer_all(bytes.size(), kShortWrite, [&](std::size_t done, std::size_t count) {
    return ::send(fd, bytes.data() + done, count, MSG_NOSIGNAL);
  });
}

Status read_all(int fd, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  return transfer_all(
      size, "failed to fill whole buffer",
      [&](std::size_t done, std::size_t count) { return ::read(fd, at + done, count); });
}

Result<std::string> read_to_end(int fd) {
  return read_until_end(
      [&](char* into, std::size_t count, std::size_t) { return ::read(fd, into, count); });
}

Result<std::string> read_to_end_at(int fd, off_t offset) {
  return read_until_end([&](char* into, std::size_t count, std::size_t done) {
    return ::pread(fd, into, count, offset + static_cast<off_t>(done));
  });
}

}  // namespace dovrel
