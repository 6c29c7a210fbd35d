#include "ws_server/peer_lines.hpp"

#include "ws_server/listener.hpp"

namespace dovrel::ws_server {

logging::LogBudget& unauthenticated_peer_lines() {
  // Never destroyed, like the logger its lines go to: its summary thread lives as long as the
  // process.
  static logging::LogBudget* const budget = new logging::LogBudget(
      logging::LineBudget::Limits{},
      {.target = std::string(kServerLogTarget),
       .summary_message = "lines of unauthenticated peers not logged",
       .day_share_message = "unauthenticated peers' share of the day's log used up, their lines "
                            "are only counted until the next UTC day"});
  return *budget;
}

}  // namespace dovrel::ws_server
