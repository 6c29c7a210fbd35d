/*
 * Adapts the queue's job-status callback to the status channel.
 */
#include "protocol/status_broadcast.hpp"

#include <utility>

#include "core/uuid.hpp"
#include "protocol/job_message.hpp"
#include "protocol/message_types.hpp"

namespace dovrel::protocol {

queue::JobStatusSink job_status_broadcaster(StatusBroadcast::Sender sender) {
  // The send result is discarded, so a channel with no receivers drops the update without any
  // error.
  return [sender = std::move(sender)](const queue::JobRecord& job) {
    (void)sender.send(make_job_message(message_type::kJobStatus, new_uuid_v4(), job));
  };
}

}  // namespace dovrel::protocol
