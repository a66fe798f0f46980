// The first message of every engine-room session: what the seat answers for, and where the node's
// access policy stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/perch.h"
#include "core/trust/ruleset.h"

namespace kiv::trust {

inline constexpr std::string_view briefing_sender = "kiv-engine-room";

enum class ControllerState { online, offline, unknown };

struct SubnetMode {
  std::string subnet;
  Mode mode = Mode::open;
};

struct BriefingFacts {
  ControllerState controller = ControllerState::unknown;
  std::optional<Mode> node_mode;
  std::string anchor_subnet;  // Empty when no engine room is provisioned.
  // Of the subnets that the node holds, by name: the modes in force, and those that peers have
  // declared since.
  std::vector<SubnetMode> captured;
  std::vector<SubnetMode> pending;
  std::vector<RulesetRow> rows;
  std::optional<std::string> empowered_for;  // The subnet whose admin code began the session.
  // Why the access store could not be read; its rules and modes then show as none.
  std::optional<std::string> access_degraded;
};

// Gathers the facts. A store that cannot be read contributes none, and an unreadable access
// store is named.
BriefingFacts bringup_briefing(const Home& home, ControllerState controller,
                               std::optional<std::string> empowered_for);

std::string compose_briefing(const BriefingFacts& facts);
Result<> spool_briefing_at(const home::Perch& perch, const BriefingFacts& facts);

}  // namespace kiv::trust
