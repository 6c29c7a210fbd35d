#pragma once

#include "protocol/envelope.hpp"
#include "queue/worker.hpp"
#include "runtime/broadcast.hpp"

namespace dovrel::protocol {

// The channel of outgoing job and printer status envelopes to every authenticated page.
using StatusBroadcast = runtime::Broadcast<Envelope>;

// The queue's job-status sink that sends every outcome as a "job_status" envelope on the
// channel. A channel without receivers means that no page is listening; the job's state is
// in the store regardless.
queue::JobStatusSink job_status_broadcaster(StatusBroadcast::Sender sender);

}  // namespace dovrel::protocol
