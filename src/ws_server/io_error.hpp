#pragma once

// How the server's asynchronous operations report failure: into an error_code the caller
// looks at (never as an exception), and as text for the log.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "core/os_error.hpp"

namespace dovrel::ws_server {

// The completion token of an awaited operation whose error lands in `ec`.
inline auto with(boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
}

// An error as the log shows it: a system error with its number, anything else in the words
// of the layer that reported it.
inline std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace dovrel::ws_server
