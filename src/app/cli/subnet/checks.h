// What the verbs make sure of before they act. A check that fails has said why, and gives the
// status to exit with (a `Step`).
#pragma once

#include <optional>
#include <string_view>

#include "app/cli/family.h"
#include "core/trust/subnet_store.h"

namespace kiv::cli::subnet {

// Unless the process is elevated, runs the line again so that it is, or else says
// "ELEVATION_REQUIRED: <reason>". Either way this run is over, and the status is its own.
std::optional<int> hand_over_unless_elevated(const Invocation& call, std::string_view reason);

// The reason that most verbs give: "<what it does> — re-run elevated …".
std::string rerun_elevated(std::string_view what_it_does);
// The same for one that "mutates this machine's trust material".
std::optional<int> gate_trust_change(const Invocation& call, std::string_view doing);

// A damaged store is never taken for an empty one.
Step<trust::SubnetStore> load_subnets(const Home& home);
Step<trust::SubnetRecord> held_subnet(const trust::SubnetStore& store, std::string_view name);
Step<trust::SubnetRecord> held_subnet(const Home& home, std::string_view name);

// For a subnet that the node is about to hold.
Step<SubnetName> new_subnet_name(std::string_view name);

}  // namespace kiv::cli::subnet
