// One run of the pump: what it owns from its start to its end. Within this module only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/peer/pump_health.h"
#include "link/ipc/broker_client.h"
#include "service/replication/peer_connections.h"
#include "service/replication/pump.h"
#include "service/replication/registry_worker.h"
#include "service/replication/round_targets.h"

namespace kiv::replication {

// Both the supervisor's waits and a peer's back-off double up to this.
inline constexpr os::Duration max_backoff = std::chrono::seconds(300);

class PumpRun {
 public:
  static Result<std::unique_ptr<PumpRun>> start(const PumpSetup& setup);

  // Until the stop, or a failure of the broker.
  Result<> loop(const os::StopFlag& stop);

 private:
  struct Backoff {
    os::Instant not_before;
    os::Duration wait;
  };
  struct Round {
    std::vector<bool> due;
    RoundCtx ctx;
    RoundTargets targets;
    os::Instant start;
    std::set<std::string> submitted;
    std::map<std::string, trust::RouteLeg> legs;
  };

  PumpRun(const PumpSetup& setup, ipc::BrokerClient broker, ipc::BrokerClient events);

  // Writes the heartbeat if it is due; the next is due at `next_heartbeat`, once one is written.
  void beat_heart(os::Instant now);
  os::Instant next_heartbeat() const;
  void take_waiting_events();

  Result<> run_round(std::vector<bool> due);
  void check_own_address(const Round& round);
  void update_health(Round& round);
  Result<> dial_targets(Round& round);
  Result<> follow_presence(Round& round);
  Result<> on_presence(Round& round, const ipc::NetPresenceEvent& event);
  Result<> step_peer(const Round& round, const std::string& peer, std::uint64_t conn_id);

  void back_off(const Round& round, const std::string& peer);
  std::set<std::string> connected_peers() const;

  const PumpSetup& setup_;
  ipc::BrokerClient broker_;
  ipc::BrokerClient events_;
  peer::PumpHealth health_;
  trust::EpochSource epoch_;
  std::vector<std::unique_ptr<PumpWorker>> workers_;  // The registry worker first.
  std::vector<std::optional<os::Instant>> last_run_;
  std::optional<os::Instant> last_heartbeat_;

  PeerConnections connections_;
  std::map<std::string, Backoff> backoffs_;
  // Presence events that came while no round was reading them, in order.
  std::deque<ipc::NetPresenceEvent> waiting_;
};

// "PUMP_PEER_FAIL:…" and the like end with the two clocks.
std::string clocks();

}  // namespace kiv::replication
