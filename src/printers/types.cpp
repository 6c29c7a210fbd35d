/*
 * Names a printer target's kind as short text.
 */
#include "printers/types.hpp"

namespace dovrel::printers {

std::string_view kind_of(const PrinterTarget& target) {
  // Any alternative other than TcpTarget reads as "usb".
  return std::holds_alternative<TcpTarget>(target) ? "tcp" : "usb";
}

}  // namespace dovrel::printers
