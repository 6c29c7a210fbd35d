#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dovrel::test {

// An IPv4 or IPv6 address literal with a port, ready for bind or connect.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  std::uint16_t port() const;
};

// Nothing when `literal` is neither an IPv4 nor an IPv6 address.
std::optional<SocketAddress> socket_address(const std::string& literal, std::uint16_t port);

}  // namespace dovrel::test
