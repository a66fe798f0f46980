#include "service/broker/session_table.h"

#include <algorithm>

#include "base/os/output.h"
#include "link/ipc/refusal.h"

namespace kiv::broker {

using namespace std::chrono_literals;

WakeClaimGuard::WakeClaimGuard(SessionTable& table, std::string endpoint, std::uint64_t gen)
    : table_(&table), endpoint_(std::move(endpoint)), gen_(gen) {}

WakeClaimGuard::WakeClaimGuard(WakeClaimGuard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      endpoint_(std::move(other.endpoint_)),
      gen_(other.gen_) {}

WakeClaimGuard::~WakeClaimGuard() {
  if (table_ == nullptr) return;
  const std::lock_guard lock(table_->mutex_);
  std::erase_if(table_->spawn_claims_, [&](const auto& claim) { return claim.second.gen == gen_; });
  table_->changed_.notify_all();
}

void WakeClaimGuard::enter_phase(std::string_view phase) const {
  const std::lock_guard lock(table_->mutex_);
  const auto claim = table_->spawn_claims_.find(endpoint_);
  if (claim == table_->spawn_claims_.end() || claim->second.gen != gen_) return;
  claim->second = {std::string(phase), table_->clock_.instant(), gen_};
  table_->changed_.notify_all();
}

// Starting a program can mean reading it from a slow disk.
os::Duration SessionTable::SpawnClaim::ceiling() const {
  return phase == "pty_creating" ? 120s : 30s;
}

Result<SessionRef> SessionTable::get(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end())
    return ipc::refuse(ipc::Refusal::no_such_session, "{} {}", ipc::phrase::no_such_session, id);
  return found->second;
}

SessionRef SessionTable::session_for_endpoint(std::string_view endpoint) const {
  const std::lock_guard lock(mutex_);
  return hosting(endpoint);
}

SessionRef SessionTable::hosting(std::string_view endpoint) const {
  if (endpoint.empty()) return nullptr;
  for (const auto& [id, session] : sessions_) {
    if (session->endpoint == endpoint) return session;
  }
  return nullptr;
}

std::vector<SessionRef> SessionTable::all() const {
  const std::lock_guard lock(mutex_);
  std::vector<SessionRef> sessions;
  sessions.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) sessions.push_back(session);
  return sessions;
}

std::vector<std::string> SessionTable::starting() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> endpoints;
  for (const auto& [endpoint, claim] : spawn_claims_) endpoints.push_back(endpoint);
  return endpoints;
}

void SessionTable::insert(SessionRef session) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = session->id;
  sessions_.emplace(id, std::move(session));
  changed_.notify_all();
}

bool SessionTable::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  const auto removed = sessions_.extract(id);
  changed_.notify_all();
  lock.unlock();  // Before what may be the session's last owner goes.
  return !removed.empty();
}

bool SessionTable::wait_removed(std::uint64_t id, os::Deadline deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline.at(), [&] { return !sessions_.contains(id); });
}

std::variant<SessionRef, WakeClaimGuard> SessionTable::find_or_claim(const std::string& endpoint) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (SessionRef live = hosting(endpoint)) return live;
    const auto found = spawn_claims_.find(endpoint);
    if (found == spawn_claims_.end()) break;

    const SpawnClaim& claim = found->second;
    const os::Duration elapsed = clock_.instant() - claim.phase_since;
    if (elapsed >= claim.ceiling()) {
      os::report(
          "SPAWN_WEDGE_TAKEOVER:{}: claim gen {} wedged in phase {} for {}ms (ceiling {}ms) — "
          "taking over",
          endpoint, claim.gen, claim.phase, os::to_ms(elapsed), os::to_ms(claim.ceiling()));
      break;
    }
    changed_.wait_for(lock, claim.ceiling() - elapsed);
  }
  const std::uint64_t gen = ++claim_gen_;
  spawn_claims_[endpoint] = {"gate_claimed", clock_.instant(), gen};
  lock.unlock();
  return WakeClaimGuard(*this, endpoint, gen);
}

std::map<std::string, Attachment> attachment_snapshot(const SessionTable& sessions) {
  std::map<std::string, Attachment> snapshot;
  for (const SessionRef& session : sessions.all()) {
    if (!session->endpoint.empty()) snapshot[session->endpoint] = session->log->attachment();
  }
  return snapshot;
}

bool any_local_controller_wedged(const SessionTable& sessions) {
  return std::ranges::any_of(sessions.all(), [](const SessionRef& session) {
    const std::optional<Seat> controller = session->log->controller();
    return controller && !controller->by &&
           controller->outbox->write_stalled(os::now(), ipc::client_write_bound());
  });
}

}  // namespace kiv::broker
