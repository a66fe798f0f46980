// Which peers the brain's pump means to reach, and how that is going: identity/pump-health.json.
// The pump alone writes it, for the status commands to show. Times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::peer {

// json::name_of(verdict) is "degraded-partial".
enum class PumpVerdict {
  idle,              // There are no targets.
  healthy,           // Some are live, and none is failing.
  connecting,        // None is live, but not all have failed yet.
  degraded,          // All are failing.
  degraded_partial,  // Some are live and some failing.
  peers_absent,      // A fresh registry shows every failing one as offline.
};

struct PumpHealth {
  using Peers = std::set<std::string>;

  std::uint64_t peers_total = 0;
  std::uint64_t live_peers = 0;  // The connected targets.
  Peers connected;
  std::optional<std::uint64_t> last_dial_ok_ms;
  std::optional<std::uint64_t> last_registry_admit_ms;
  std::optional<std::uint64_t> all_fail_since_ms;
  std::optional<std::uint64_t> any_fail_since_ms;
  std::map<std::string, std::string> failing;  // The stage of each one's latest failed dial.
  Peers targets;
  Peers node_offline;  // The targets that have rows in the registry, but no live one.
  std::optional<std::uint64_t> node_offline_at_ms;

  // Forgets what is known of other peers.
  void set_targets(Peers peers, std::uint64_t now_ms);
  // These take all the peers that are connected now.
  void set_connected(Peers peers);
  // `now_ms` is when the connection was made.
  void note_connected(const std::string& peer, Peers peers, std::uint64_t now_ms);
  // True unless the peer was failing at that stage already.
  bool note_failed(const std::string& peer, std::string_view stage, Peers peers,
                   std::uint64_t now_ms);
  void note_node_absence(Peers offline, std::uint64_t now_ms);
  // What a daemon that has just started knows: the targets, and when dials last went well, but no
  // connection or failed dial of its own yet.
  void forget_connections();
  // What the daemon's connections say now, over what the pump last wrote: each peer that has one,
  // or that the daemon keeps silent since its last one ended, with since when it has left what
  // was sent it unanswered, if it has. A target whose connection carries traffic is up and not
  // failing; one that goes unanswered is failing since then, and not since any failure that the
  // pump noted, at the stage "no-answer"; one not among them is not connected.
  void note_paths(const std::map<std::string, std::optional<std::uint64_t>>& unanswered_since_ms,
                  std::uint64_t now_ms);

  PumpVerdict verdict() const;
  // The most frequent among the failing; of several, the last in byte order.
  std::string dominant_stage() const;

  bool operator==(const PumpHealth&) const = default;

 private:
  void count_live();
  void recompute_all_fail(std::uint64_t now_ms);
  bool registry_explains_failures() const;
};

// Of a dial's error, "stage=<stage>: …". Any other text gives "unknown".
std::string_view parse_stage(std::string_view text);

// None without a file. A damaged one reads as a fresh record. A record written before
// `daemon_started_ms` is from an earlier daemon, and its connections and failures are forgotten.
std::optional<PumpHealth> read_pump_health(const Home& home);
std::optional<PumpHealth> read_pump_health(const Home& home, std::uint64_t daemon_started_ms);
Result<> save_pump_health(const Home& home, const PumpHealth& health);

const json::Names<PumpVerdict>& shape_of(json::For<PumpVerdict>);
const json::Shape<PumpHealth>& shape_of(json::For<PumpHealth>);

}  // namespace kiv::peer
