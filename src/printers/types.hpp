#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::printers {

// A printer reached over a raw TCP socket; the host is resolved at every use.
struct TcpTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TcpTarget&) const = default;
};

// A printer reached through the system's print spooler by its queue name.
struct UsbTarget {
  std::string queue_name;
  bool operator==(const UsbTarget&) const = default;
};

using PrinterTarget = std::variant<TcpTarget, UsbTarget>;

// "tcp" or "usb": the target's type in JSON and the `kind` field of log events.
std::string_view kind_of(const PrinterTarget& target);

struct PrinterEntry {
  std::string id;
  std::string role;
  std::string label;
  PrinterTarget target;
  bool operator==(const PrinterEntry&) const = default;
};

using PrinterList = std::vector<PrinterEntry>;

}  // namespace dovrel::printers
