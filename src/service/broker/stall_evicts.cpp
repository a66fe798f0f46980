#include "service/broker/stall_evicts.h"

#include <atomic>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "link/ipc/lifecycle_log.h"

namespace kiv::broker {
namespace {

constinit std::atomic<std::uint64_t> stall_evict_count = 0;
constinit std::atomic<std::uint64_t> stall_evict_last_ms = 0;

}  // namespace

void note_stall_evict(std::uint64_t session_id, std::uint64_t conn_id, std::string_view why) {
  os::report("BRAIN_SUBSCRIBER_STALL_EVICT:{} conn={} {} — {}", session_id, conn_id,
             ipc::log_stamp(), why);
  stall_evict_last_ms = os::now_ms();
  ++stall_evict_count;
}

ipc::StallEvictsReply stall_evicts() {
  return {.count = stall_evict_count, .last_ms = stall_evict_last_ms};
}

}  // namespace kiv::broker
