#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "printers/transport.hpp"

namespace dovrel::printers {

// A raw TCP connection to a network printer (ESC/POS on port 9100, typically). Each
// operation resolves the host, connects, and closes its socket before returning.
class TcpTransport final : public PrinterTransport {
 public:
  TcpTransport(std::string host, std::uint16_t port);

  // Connects (3 s at most), then writes every byte with a 5 s time-out for each write that
  // cannot make progress. Nothing is read back and no shutdown is sent before closing.
  Status send(std::span<const std::uint8_t> bytes) override;

  // Connects (3 s at most) and closes again at once; nothing is sent.
  Status probe() override;

 private:
  std::string host_;
  std::uint16_t port_;
};

}  // namespace dovrel::printers
