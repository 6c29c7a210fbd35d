#pragma once

// Running one piece of start-up work on a thread with a stack of a given size.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::shell {

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ThreadRunFailure {
  enum class Kind {
    NotStarted,  // the thread could not be created
    Failed,      // the work threw; `text` says what
  };
  Kind kind;
  std::string text;
};

// Runs `work` on a new thread named `name` (at most 15 bytes are kept) with a stack of
// `stack_bytes`, and waits for it to end.
std::expected<void, ThreadRunFailure> run_on_thread_with_stack(std::size_t stack_bytes,
                                                               std::string_view name,
                                                               const std::function<void()>& work);

}  // namespace dovrel::shell
