#include "core/peer/pump_health.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/text/trim.h"
#include "core/peer/snapshots.h"

namespace kiv::peer {
namespace {

constexpr std::string_view unknown_stage = "unknown";
// A registry that has had no feed for longer says nothing about who is offline.
constexpr std::uint64_t registry_fresh_ms = 300'000;

json::Store health_store(const Home& home) {
  return {.path = home.identity_dir() / "pump-health.json", .lenient = true};
}

void track_since(std::optional<std::uint64_t>& since, bool holds, std::uint64_t now_ms) {
  since = holds ? std::optional(since.value_or(now_ms)) : std::nullopt;
}

}  // namespace

void PumpHealth::set_targets(Peers peers, std::uint64_t now_ms) {
  targets = std::move(peers);
  peers_total = targets.size();
  std::erase_if(failing, [&](const auto& entry) { return !targets.contains(entry.first); });
  std::erase_if(node_offline, [&](const auto& peer) { return !targets.contains(peer); });
  recompute_all_fail(now_ms);
}

void PumpHealth::set_connected(Peers peers) {
  connected = std::move(peers);
  count_live();
}

void PumpHealth::note_connected(const std::string& peer, Peers peers, std::uint64_t now_ms) {
  failing.erase(peer);
  connected = std::move(peers);
  last_dial_ok_ms = std::max(last_dial_ok_ms.value_or(0), now_ms);
  recompute_all_fail(now_ms);
}

bool PumpHealth::note_failed(const std::string& peer, std::string_view stage, Peers peers,
                             std::uint64_t now_ms) {
  const bool news = !failing.contains(peer) || failing[peer] != stage;
  failing[peer] = stage;
  connected = std::move(peers);
  recompute_all_fail(now_ms);
  return news;
}

void PumpHealth::note_node_absence(Peers offline, std::uint64_t now_ms) {
  std::erase_if(offline, [&](const auto& peer) { return !targets.contains(peer); });
  node_offline = std::move(offline);
  node_offline_at_ms = now_ms;
}

void PumpHealth::forget_connections() {
  connected.clear();
  failing.clear();
  all_fail_since_ms.reset();
  any_fail_since_ms.reset();
  count_live();
}

// A peer whose connection the daemon shows has been failing since it went unanswered there, and
// not since a failure that the pump noted before: that may be from an earlier outage, which the
// peer's answers since then ended, or from a dial that failed long after this one began. What the
// record says of when failures began holds for the targets that the daemon shows nothing of.
void PumpHealth::note_paths(
    const std::map<std::string, std::optional<std::uint64_t>>& unanswered_since_ms,
    std::uint64_t now_ms) {
  const std::uint64_t all_from = all_fail_since_ms.value_or(any_fail_since_ms.value_or(now_ms));
  const std::uint64_t any_from = any_fail_since_ms.value_or(now_ms);
  std::erase_if(connected, [&](const auto& peer) { return !unanswered_since_ms.contains(peer); });
  std::map<std::string, std::uint64_t> silent_since_ms;
  for (const auto& [peer, since] : unanswered_since_ms) {
    if (!targets.contains(peer)) continue;
    if (!since) {
      failing.erase(peer);
      connected.insert(peer);
      continue;
    }
    failing[peer] = "no-answer";
    connected.erase(peer);
    silent_since_ms[peer] = *since;
  }
  count_live();
  std::optional<std::uint64_t> latest;
  std::optional<std::uint64_t> earliest;
  bool all = !targets.empty() && live_peers == 0;
  for (const std::string& peer : targets) {
    if (!failing.contains(peer)) {
      all = false;
      continue;
    }
    const auto silent = silent_since_ms.find(peer);
    const bool shown = silent != silent_since_ms.end();
    latest = std::max(latest.value_or(0), shown ? silent->second : all_from);
    earliest = std::min(earliest.value_or(UINT64_MAX), shown ? silent->second : any_from);
  }
  all_fail_since_ms = all ? latest : std::nullopt;
  any_fail_since_ms = earliest;
}

PumpVerdict PumpHealth::verdict() const {
  if (targets.empty()) return PumpVerdict::idle;
  if (!all_fail_since_ms && live_peers == 0) return PumpVerdict::connecting;
  if (!all_fail_since_ms && failing.empty()) return PumpVerdict::healthy;
  if (registry_explains_failures()) return PumpVerdict::peers_absent;
  return all_fail_since_ms ? PumpVerdict::degraded : PumpVerdict::degraded_partial;
}

std::string PumpHealth::dominant_stage() const {
  std::map<std::string_view, std::size_t> counts;
  std::pair<std::size_t, std::string_view> best{0, unknown_stage};
  for (const auto& [peer, stage] : failing) best = std::max(best, {++counts[stage], stage});
  return std::string(best.second);
}

void PumpHealth::count_live() {
  live_peers = static_cast<std::uint64_t>(
      std::ranges::count_if(connected, [&](const auto& peer) { return targets.contains(peer); }));
}

void PumpHealth::recompute_all_fail(std::uint64_t now_ms) {
  count_live();
  const auto fails = [&](const std::string& peer) { return failing.contains(peer); };
  const bool any = std::ranges::any_of(targets, fails);
  track_since(any_fail_since_ms, any, now_ms);
  track_since(all_fail_since_ms, any && live_peers == 0 && std::ranges::all_of(targets, fails),
              now_ms);
}

bool PumpHealth::registry_explains_failures() const {
  return !failing.empty() && node_offline_at_ms && last_registry_admit_ms &&
         os::age_ms(*last_registry_admit_ms, *node_offline_at_ms) <= registry_fresh_ms &&
         std::ranges::all_of(failing,
                             [&](const auto& entry) { return node_offline.contains(entry.first); });
}

std::string_view parse_stage(std::string_view text) {
  const auto rest = text::strip_prefix(text, "stage=");
  return rest ? rest->substr(0, rest->find_first_of(": ")) : unknown_stage;
}

// The pump learns of an admission at its next round, which a peer that does not answer can hold
// up for seconds; the registry notes each one as it is made.
std::optional<PumpHealth> read_pump_health(const Home& home) {
  const json::Store store = health_store(home);
  if (!os::exists(store.path)) return std::nullopt;
  PumpHealth health = *json::load_store<PumpHealth>(store);
  for (const auto& [node, heard_ms] : load_heard(home)) {
    health.last_registry_admit_ms = std::max(health.last_registry_admit_ms.value_or(0), heard_ms);
  }
  return health;
}

std::optional<PumpHealth> read_pump_health(const Home& home, std::uint64_t daemon_started_ms) {
  auto health = read_pump_health(home);
  const auto written = os::file_info(health_store(home).path);
  if (health && written && written->modified_ms() < daemon_started_ms) {
    health->forget_connections();
  }
  return health;
}

Result<> save_pump_health(const Home& home, const PumpHealth& health) {
  return json::save_store(health_store(home), health);
}

const json::Names<PumpVerdict>& shape_of(json::For<PumpVerdict>) {
  static const json::Names<PumpVerdict> names{
      {PumpVerdict::idle, "idle"},
      {PumpVerdict::healthy, "healthy"},
      {PumpVerdict::connecting, "connecting"},
      {PumpVerdict::degraded, "degraded"},
      {PumpVerdict::degraded_partial, "degraded-partial"},
      {PumpVerdict::peers_absent, "peers-absent"},
  };
  return names;
}

const json::Shape<PumpHealth>& shape_of(json::For<PumpHealth>) {
  static const json::Shape<PumpHealth> shape{
      json::defaulted("peers_total", &PumpHealth::peers_total),
      json::defaulted("live_peers", &PumpHealth::live_peers),
      json::omittable("connected", &PumpHealth::connected),
      json::optional("last_dial_ok_ms", &PumpHealth::last_dial_ok_ms),
      json::optional("last_registry_admit_ms", &PumpHealth::last_registry_admit_ms),
      json::optional("all_fail_since_ms", &PumpHealth::all_fail_since_ms),
      json::optional("any_fail_since_ms", &PumpHealth::any_fail_since_ms),
      json::omittable("failing", &PumpHealth::failing),
      json::omittable("targets", &PumpHealth::targets),
      json::omittable("node_offline", &PumpHealth::node_offline),
      json::optional("node_offline_at_ms", &PumpHealth::node_offline_at_ms),
  };
  return shape;
}

}  // namespace kiv::peer
