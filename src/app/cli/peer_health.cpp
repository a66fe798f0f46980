#include "app/cli/peer_health.h"

#include <algorithm>
#include <map>

#include "base/json/shape.h"
#include "base/json/value.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_files.h"
#include "link/ipc/socket_names.h"

namespace kiv::cli {
namespace {

using peer::PumpVerdict;
using Stamp = std::optional<std::uint64_t>;

std::string reachability(const peer::PumpHealth& health, std::uint64_t now_ms) {
  const auto age = [&](Stamp stamp) {
    return stamp ? fmt::format("{}s", os::age_ms(*stamp, now_ms) / 1000) : "?";
  };
  const auto ago = [&](Stamp stamp) { return stamp ? age(stamp) + " ago" : "never"; };
  const std::size_t failing = health.failing.size();
  const std::size_t targets = health.targets.size();
  const std::string live =
      fmt::format("{}/{}", health.live_peers, std::max<std::uint64_t>(health.peers_total, targets));
  const std::string last =
      fmt::format("last successful dial: {}; last admitted registry update: {}",
                  ago(health.last_dial_ok_ms), ago(health.last_registry_admit_ms));
  const std::string partly =
      fmt::format("for {} (stage: {}); {} connected; {}", age(health.any_fail_since_ms),
                  health.dominant_stage(), live, last);

  switch (health.verdict()) {
    case PumpVerdict::idle: break;
    case PumpVerdict::healthy:
      return fmt::format("healthy ({} peers connected; last successful dial {})", live,
                         ago(health.last_dial_ok_ms));
    case PumpVerdict::connecting: return fmt::format("connecting (0/{} peers up yet)", targets);
    case PumpVerdict::degraded:
      return fmt::format("DEGRADED — all {}/{} peers failing for {} (stage: {}); {}", failing,
                         targets, age(health.all_fail_since_ms), health.dominant_stage(), last);
    case PumpVerdict::degraded_partial:
      return fmt::format("DEGRADED (partial) — {} of {} peers unreachable {}", failing, targets,
                         partly);
    case PumpVerdict::peers_absent:
      return fmt::format("peers unreachable: {} of {} peers' nodes are offline in the registry, {}",
                         failing, targets, partly);
  }
  return {};
}

}  // namespace

std::optional<peer::PumpHealth> current_pump_health(const Home& home) {
  const auto started = os::file_info(ipc::daemon_pid_path(home));
  return peer::read_pump_health(home, started ? started->modified_ms() : 0);
}

std::optional<peer::PumpHealth> live_pump_health(const Home& home, const json::Value& peers,
                                                 std::uint64_t now_ms) {
  auto health = current_pump_health(home);
  if (!health || peers.if_array() == nullptr) return health;
  std::map<std::string, std::optional<std::uint64_t>> paths;
  for (const json::Value& peer : peers.items()) {
    const auto node = peer["node"].as_string();
    if (!node) continue;
    const auto unanswered_ms = peer["unanswered_ms"].as_u64();
    paths[std::string(*node)] =
        unanswered_ms ? std::optional(now_ms - std::min(now_ms, *unanswered_ms)) : std::nullopt;
  }
  health->note_paths(paths, now_ms);
  return health;
}

// The ages that the daemon gives count to when it answered, which a check holds back by up to a
// second: the clock is read once the answer has come.
std::optional<peer::PumpHealth> live_pump_health(const Home& home) {
  constexpr std::chrono::seconds query_bound{2};
  auto broker = ipc::BrokerClient::connect_bounded(ipc::broker_socket_name(home), query_bound);
  if (!broker) return current_pump_health(home);
  if (const auto checked = broker->net_check(answer_within)) {
    return live_pump_health(home, checked->peers, os::now_ms());
  }
  const auto peers = broker->net_peers();
  return peers ? live_pump_health(home, peers->peers, os::now_ms()) : current_pump_health(home);
}

std::string render_peer_health_line(const std::optional<peer::PumpHealth>& health,
                                    std::uint64_t now_ms) {
  const std::string words = health ? reachability(*health, now_ms) : "";
  return words.empty() ? "" : fmt::format("peer reachability: {}\n", words);
}

PeerHealthMembers peer_health_members(const std::optional<peer::PumpHealth>& health) {
  if (!health) return {};
  return {.health = health, .verdict = health->verdict()};
}

const json::Shape<PeerHealthMembers>& shape_of(json::For<PeerHealthMembers>) {
  static const json::Shape<PeerHealthMembers> shape{
      json::optional("peer_health", &PeerHealthMembers::health),
      json::optional("peer_health_verdict", &PeerHealthMembers::verdict),
  };
  return shape;
}

}  // namespace kiv::cli
