// Whether an agent is at work, as its hooks report it. Reports need no lock: the later one wins.
#pragma once

#include <cstdint>
#include <optional>

#include "core/home/home.h"
#include "core/home/markers.h"

namespace kiv::harness {

// A report that repeats the state keeps the time of the first. `made`: when the report was made,
// for the marker to say (home::mark_idle_at); now, by default.
Result<> mark_idle(const Home& home, const PerchName& id,
                   std::optional<home::ReportMade> made = std::nullopt);
void mark_busy(const Home& home, const PerchName& id);

// The echo gate: two markers that ask the endpoint's psyche to look, after a turn or at once.
void arm_turn_echo(const Home& home, const PerchName& id);
Result<> arm_edge_echo(const Home& home, const PerchName& id);
void clear_echo_gate(const Home& home, const PerchName& id);

}  // namespace kiv::harness
