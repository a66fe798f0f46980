#include "service/broker/bring_ups.h"

#include <string_view>

#include "base/crypto/random.h"
#include "service/broker/engine_room_seat.h"

namespace kiv::broker {
namespace {

constexpr std::chrono::seconds lifetime{30};

}  // namespace

void BringUps::note_bringup_in_flight(const std::string& endpoint) {
  const std::lock_guard lock(mutex_);
  in_flight_[endpoint] = clock_.instant() + lifetime;
}

void BringUps::note_arrived(const std::string& endpoint) {
  const std::lock_guard lock(mutex_);
  in_flight_.erase(endpoint);
}

std::vector<std::string> BringUps::in_flight() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> endpoints;
  for (const auto& [endpoint, expires] : in_flight_) {
    if (expires > clock_.instant()) endpoints.push_back(endpoint);
  }
  return endpoints;
}

std::string BringUps::mint_bringup_admit(std::uint64_t session_id, Admission admission) {
  std::string ticket = std::string(ticket_prefix) + crypto::random_hex(32);
  const os::Instant now = clock_.instant();
  const std::lock_guard lock(mutex_);
  std::erase_if(admits_, [&](const auto& entry) { return entry.second.expires <= now; });
  admits_[ticket] = {now + lifetime, session_id, std::move(admission)};
  return ticket;
}

std::optional<Admission> BringUps::redeem(const std::string& ticket, std::uint64_t session_id) {
  const std::lock_guard lock(mutex_);
  const auto taken = admits_.extract(ticket);
  if (!taken) return std::nullopt;
  const Admit& admit = taken.mapped();
  if (admit.session_id != session_id || admit.expires <= clock_.instant()) return std::nullopt;
  return admit.admission;
}

}  // namespace kiv::broker
