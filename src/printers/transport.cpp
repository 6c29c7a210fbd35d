/*
 * Turns a printer target into the transport that reaches it, choosing by which alternative the
 * variant holds.
 */
#include "printers/transport.hpp"

#include <type_traits>

#include "printers/spooler_transport.hpp"
#include "printers/tcp_transport.hpp"

namespace dovrel::printers {

std::unique_ptr<PrinterTransport> transport_for(const PrinterTarget& target) {
  return std::visit(
      [](const auto& t) -> std::unique_ptr<PrinterTransport> {
        // Any alternative other than TcpTarget falls to the spooler branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, TcpTarget>) {
          return std::make_unique<TcpTransport>(t.host, t.port);
        } else {
          return std::make_unique<SpoolerTransport>(t.queue_name);
        }
      },
      target);
}

}  // namespace dovrel::printers
