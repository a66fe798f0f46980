#include "service/nethost/presence_log.h"

#include <algorithm>
#include <utility>

#include "base/os/clock.h"
#include "link/ipc/refusal.h"

namespace kiv::nethost {

void PresenceLog::push(ipc::NetPresenceEvent event) {
  const std::lock_guard lock(mutex_);
  event.seq = next_seq_++;
  if (!event.at_ms) event.at_ms = os::now_ms();
  events_.emplace_back(event);
  if (events_.size() > capacity) events_.pop_front();
  if (!seat_) return;
  if (const auto queued = seat_->enqueue(events_.back()); !queued) {
    seat_->conn()->lifecycle("presence-sub-halt",
                             fmt::format("reason={}", fail_name(queued.error())));
    seat_.reset();
  }
}

void PresenceLog::append_dial_failed(const NodeId& peer, std::string reason,
                                     json::Value dialed_addr) {
  push({.kind = ipc::presence_kind::dial_failed,
        .remote_id_hex = peer.str(),
        .reason = std::move(reason),
        .remote_addr = std::move(dialed_addr)});
}

void PresenceLog::compact() {
  const std::lock_guard lock(mutex_);
  std::deque<ipc::Frame> fresh;
  for (const ipc::Frame& event : events_) fresh.push_back(event.copy());
  events_.swap(fresh);
}

Result<> PresenceLog::subscribe(const Conn& conn, std::uint64_t from_seq) {
  const std::lock_guard lock(mutex_);
  if (seat_ && seat_->blocks(conn)) {
    return ipc::refuse(ipc::Refusal::subscriber_busy,
                       "presence {}: prior subscriber still draining",
                       ipc::phrase::subscriber_busy);
  }
  conn->describe("presence-subscriber");
  conn->lifecycle("presence-sub-attach", fmt::format("from_seq={}", from_seq));
  const auto wanted = std::min(next_seq_ - std::min(from_seq, next_seq_), events_.size());
  seat_ = KIV_TRY(SubscriberSeat::install(
      conn, {std::prev(events_.end(), static_cast<std::ptrdiff_t>(wanted)), events_.end()},
      "presence"));
  return {};
}

void PresenceLog::detach(const Conn& conn) {
  const std::lock_guard lock(mutex_);
  if (seat_ && seat_->conn() == conn) seat_.reset();
}

}  // namespace kiv::nethost
