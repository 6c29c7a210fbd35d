/*
 * Turns an IPv4 or IPv6 literal and a host-order port into a sockaddr_storage with the matching
 * length, and reads the port back in host order.
 */
#include "support/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace dovrel::test {

std::uint16_t SocketAddress::port() const {
  return ntohs(family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

std::optional<SocketAddress> socket_address(const std::string& literal, std::uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  // The parsed address is written straight into storage, which starts zeroed, so unused fields
  // stay zero; the family and length are set only once a parse succeeds.
  if (inet_pton(AF_INET, literal.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return address;
}

}  // namespace dovrel::test
