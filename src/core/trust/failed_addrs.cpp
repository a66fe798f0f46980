/*
 * Remembers failed addresses in memory, keyed by their JSON text, with the peer and the time of
 * the last failure. Entries age out: lookups ignore old ones, and the next failure noted removes
 * them.
 */
#include "core/trust/failed_addrs.h"

#include "base/json/json.h"

namespace kiv::trust {

void FailedAddrs::note_failed(std::string_view peer, const json::Value& address) {
  if (address.is_null()) return;
  const std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const auto& entry) { return !is_recent(entry.second); });
  // A repeated failure replaces the entry, so its time starts anew and it belongs to the peer
  // named last.
  failures_[json::write(address)] = {std::string(peer), clock_.instant()};
}

bool FailedAddrs::is_failed(const json::Value& address) const {
  const std::lock_guard lock(mutex_);
  const auto found = failures_.find(json::write(address));
  return found != failures_.end() && is_recent(found->second);
}

void FailedAddrs::clear_addr(const json::Value& address) {
  const std::lock_guard lock(mutex_);
  failures_.erase(json::write(address));
}

void FailedAddrs::clear_peer(std::string_view peer) {
  const std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const auto& entry) { return entry.second.peer == peer; });
}

// Reads no shared state but the clock. At exactly 600 seconds a failure no longer counts.
bool FailedAddrs::is_recent(const Failure& failure) const {
  return clock_.instant() - failure.noted_at < time_to_live;
}

FailedAddrs& failed_addrs() {
  // Never destroyed: a dial may still be under way when the process ends.
  static auto* const memory = new FailedAddrs(os::system_clock());
  return *memory;
}

}  // namespace kiv::trust
