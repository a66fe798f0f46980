#include "service/notify/presence.h"

#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/trust/gate.h"

namespace kiv::notify {
namespace {

void keep_later(std::optional<PresenceTarget>& best, PresenceTarget candidate) {
  if (!best || candidate.last_active_ms > best->last_active_ms) best = std::move(candidate);
}

std::optional<PresenceTarget> latest_in_subnet(const Home& home, const peer::Registries& snapshots,
                                               std::string_view subnet,
                                               const EndpointFilter& keep) {
  auto best = most_recently_active_where(home, keep);
  const auto snapshot = snapshots.find(subnet);
  if (snapshot == snapshots.end()) return best;

  const auto own_node = trust::local_node_hex(home);
  for (const auto& [id, rows] : snapshot->second.by_id) {
    if (!keep(id)) continue;
    for (const peer::Instance& row : rows) {
      if (row.node == own_node || !row.is_live() || !row.last_active_ms) continue;
      keep_later(best, {id, row.node, *row.last_active_ms});
    }
  }
  return best;
}

}  // namespace

std::optional<PresenceTarget> most_recently_active_where(const Home& home,
                                                         const EndpointFilter& keep) {
  std::optional<PresenceTarget> best;
  for (const PerchName& id : home::list_self_perch_ids(home)) {
    const home::Perch perch(home, id);
    if ((keep && !keep(id)) || !home::is_perch_alive(perch)) continue;
    const auto info = home::read_info(perch);
    keep_later(best, {id, std::nullopt, info ? info->last_active_ms.value_or(0) : 0});
  }
  return best;
}

std::optional<PresenceTarget> most_recently_active_on_node(const Home& home,
                                                           const NotifSurfacePolicy& policy,
                                                           std::string_view subnet) {
  return most_recently_active_in_subnet(home, {}, policy, subnet);
}

std::optional<PresenceTarget> most_recently_active_in_subnet(const Home& home,
                                                             const peer::Registries& snapshots,
                                                             const NotifSurfacePolicy& policy,
                                                             std::string_view subnet) {
  return latest_in_subnet(home, snapshots, subnet,
                          [&](const PerchName& id) { return policy.visible(id, subnet); });
}

std::optional<PresenceTarget> addressed_target(const Home& home, const peer::Registries& snapshots,
                                               const NotifSurfacePolicy& policy,
                                               std::string_view subnet,
                                               std::string_view endpoint_id) {
  return latest_in_subnet(home, snapshots, subnet, [&](const PerchName& id) {
    return id.str() == endpoint_id && policy.visible(id, subnet);
  });
}

}  // namespace kiv::notify
