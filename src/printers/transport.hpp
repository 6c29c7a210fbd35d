#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"
#include "printers/types.hpp"

namespace dovrel::printers {

// One printer connection, made for a single operation and dropped after it: nothing stays
// open between jobs or checks. Both operations block their thread and share no state, so a
// send and a probe of the same printer may run at the same time.
class PrinterTransport {
 public:
  virtual ~PrinterTransport() = default;

  // Hands all the bytes, untouched, to the printer; the error text on failure.
  virtual Status send(std::span<const std::uint8_t> bytes) = 0;

  // Success when the printer can be reached, else the reason why not as the error.
  virtual Status probe() = 0;
};

// The transport for a printer's target: a socket for tcp, the print spooler for usb.
std::unique_ptr<PrinterTransport> transport_for(const PrinterTarget& target);

}  // namespace dovrel::printers
