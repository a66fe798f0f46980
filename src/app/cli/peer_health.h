// How the status commands show the peer pump's health.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.h"
#include "core/peer/pump_health.h"

namespace kiv::cli {

// "peer reachability: …" and a line feed. Nothing without a record, or without peers.
std::string render_peer_health_line(const std::optional<peer::PumpHealth>& health,
                                    std::uint64_t now_ms);

// Sets "peer_health" and "peer_health_verdict", if there is a record.
void add_peer_health(json::Object& document, const std::optional<peer::PumpHealth>& health);

}  // namespace kiv::cli
