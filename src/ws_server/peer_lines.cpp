#include "ws_server/peer_lines.hpp"

#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "ws_server/listener.hpp"

namespace dovrel::ws_server {

logging::LogBudget& unauthenticated_peer_lines() {
  // Never destroyed, like the logger its lines go to: its summary thread lives as long as the
  // process.
  static logging::LogBudget* const budget = [] {
    auto* made = new logging::LogBudget(
        logging::LineBudget::Limits{},
        {.target = std::string(kServerLogTarget),
         .summary_message = "lines of unauthenticated peers not logged",
         .day_share_message = "unauthenticated peers' share of the day's log used up, their "
                              "lines are only counted until the next UTC day"});
    // The day's share holds across starts: what earlier starts wrote to the day's file counts
    // against it. The file does not tell their lines from the agent's own, so all of it does;
    // it is the one record that outlives any end of the agent, a crash included.
    if (const auto earlier = logging::starting_day_file())
      made->count_earlier_bytes(earlier->day, earlier->bytes);
    return made;
  }();
  return *budget;
}

void log_left_out(std::string_view target, std::string_view message, const ConnectionState& state,
                  std::uint64_t left_out, const pairing::PairingManager& pairing) {
  if (left_out == 0)
    return;
  logging::warn(target, message,
                {logging::display("connection_id", state.connection_id),
                 logging::number("suppressed", left_out)},
                peer_lines(state, pairing), left_out);
}

}  // namespace dovrel::ws_server
