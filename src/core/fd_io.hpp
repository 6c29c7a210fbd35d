#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovrel {

// Reads and writes that go on until the whole count has gone through: again after a signal
// and after a partial transfer. A failure is os_error_text's text of the call's errno, or
// the one named below.

// Writes all of `bytes` to `fd`. A write that takes no byte of what is left fails with
// "failed to write whole buffer" rather than being tried for ever.
Status write_all(int fd, std::string_view bytes);

// write_all on a connected socket, whose peer may be gone: that is EPIPE here, never a
// SIGPIPE that ends the process.
Status send_all(int fd, std::string_view bytes);

// Reads exactly `size` bytes into `into`; an end of the file or of the connection first
// fails with "failed to fill whole buffer".
Status read_all(int fd, void* into, std::size_t size);

// Reads from the descriptor's position to the end of the file.
Result<std::string> read_to_end(int fd);

// Reads from `offset` to the end of the file by position, leaving the descriptor's own
// position where it is: for a descriptor that is kept and read again.
Result<std::string> read_to_end_at(int fd, off_t offset);

}  // namespace dovrel
