// How the status commands show the peer pump's health.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "core/home/home.h"
#include "core/peer/pump_health.h"

namespace kiv::cli {

// The pump's record as this daemon knows it: one left by an earlier daemon tells of no connection.
std::optional<peer::PumpHealth> current_pump_health(const Home& home);

// "peer reachability: …" and a line feed. Nothing without a record, or without peers.
std::string render_peer_health_line(const std::optional<peer::PumpHealth>& health,
                                    std::uint64_t now_ms);

// "peer_health" and "peer_health_verdict", both there if there is a record. The documents of the
// status commands flatten it among their own members.
struct PeerHealthMembers {
  std::optional<peer::PumpHealth> health;
  std::optional<peer::PumpVerdict> verdict;
};

const json::Shape<PeerHealthMembers>& shape_of(json::For<PeerHealthMembers>);

PeerHealthMembers peer_health_members(const std::optional<peer::PumpHealth>& health);

}  // namespace kiv::cli
