// How the status commands show the peer pump's health.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "base/os/clock.h"
#include "core/home/home.h"
#include "core/peer/pump_health.h"

namespace kiv::cli {

// How long a status waits for the relay servers and the peers, asked there and then, to answer:
// a node that sends nothing has no other way to know that they still do.
inline constexpr os::Duration answer_within = std::chrono::seconds(1);

// The pump's record as this daemon knows it: one left by an earlier daemon tells of no connection.
std::optional<peer::PumpHealth> current_pump_health(const Home& home);
// The same, read over what the daemon's connections say now, which is newer: the pump writes its
// record once a round, and only as dials go. `peers` is the daemon's list of them, as it answered
// at `answered_ms`; a connection that carries traffic is up, and one that goes unanswered is not.
std::optional<peer::PumpHealth> live_pump_health(const Home& home, const json::Value& peers,
                                                 std::uint64_t answered_ms);
// The same, asking a running daemon for its connections; the record alone where it gives none.
std::optional<peer::PumpHealth> live_pump_health(const Home& home);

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
