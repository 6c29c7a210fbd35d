#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace dovrel {

// Every fallible operation returns its value or the human-readable text of what went
// wrong; the text travels unchanged to whoever reports it.
template <class T>
using Result = std::expected<T, std::string>;

// An operation with nothing to return but that can still fail.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

namespace detail {

template <class E>
decltype(auto) take_value(E&& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<E>::value_type>)
    return;
  else
    return std::move(*result);
}

}  // namespace detail

}  // namespace dovrel

// DOVREL_TRY(expr): the value of the Result `expr`; when it holds an error, the enclosing
// function returns that error unchanged. DOVREL_CO_TRY is the same for coroutines. Macros
// (GNU statement expressions) because only they can return from the caller.
#define DOVREL_TRY(...)                                             \
  ({                                                                \
    auto&& dovrel_try_result_ = (__VA_ARGS__);                      \
    if (!dovrel_try_result_)                                        \
      return ::dovrel::fail(std::move(dovrel_try_result_.error())); \
    ::dovrel::detail::take_value(std::move(dovrel_try_result_));    \
  })

#define DOVREL_CO_TRY(...)                                             \
  ({                                                                   \
    auto&& dovrel_try_result_ = (__VA_ARGS__);                         \
    if (!dovrel_try_result_)                                           \
      co_return ::dovrel::fail(std::move(dovrel_try_result_.error())); \
    ::dovrel::detail::take_value(std::move(dovrel_try_result_));       \
  })
