#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "printers/transport.hpp"

namespace dovrel::printers {

// A print queue of the system's spooler (CUPS), fed raw: the bytes reach the printer as
// sent, with no filter in between. The server is the one cupsServer() names (CUPS_SERVER,
// client.conf or the local default); every operation opens its own connection to it and
// closes it before returning.
class SpoolerTransport final : public PrinterTransport {
 public:
  explicit SpoolerTransport(std::string queue_name);

  // One job titled "Dovrel receipt" holding one raw document with all the bytes.
  Status send(std::span<const std::uint8_t> bytes) override;

  // Reads the queue's state and reasons from the server; see unreachable_reason.
  Status probe() override;

 private:
  std::string queue_name_;
};

// What the spooler reports about a queue, as the probe reads it.
struct SpoolerQueueState {
  int printer_state = 3;             // printer-state: 3 idle, 4 processing, 5 stopped
  std::vector<std::string> reasons;  // printer-state-reasons, without "none"
  bool accepting_jobs = true;        // printer-is-accepting-jobs
};

// The probe's verdict on a queue's state: nothing when it can take and print a job, else
// the reason shown for the printer.
std::optional<std::string> unreachable_reason(const SpoolerQueueState& queue);

}  // namespace dovrel::printers
