// The files in identity/registry, through which the brain's registries reach other processes. Each
// is replaced whole, so readers take no lock. All of it can be learnt again from the peers: a file
// that does not read counts as absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "core/peer/registry.h"

namespace kiv::peer {

Path registry_snapshot_dir(const Home& home);

// <subnet>.json
Path registry_snapshot_file(const Home& home, const SubnetName& subnet);
std::optional<SubnetRegistry> load_registry_snapshot(const Home& home, const SubnetName& subnet);
Result<> save_registry_snapshot(const Home& home, const SubnetName& subnet,
                                const SubnetRegistry& registry);
// Every one that reads. Its stages show in the roster trace.
Registries load_registry_snapshots(const Home& home);

// heard.meta: when a feed from each node was last admitted, in Unix milliseconds.
using HeardTimes = std::map<NodeId, std::uint64_t>;
HeardTimes load_heard(const Home& home);
Result<> save_heard(const Home& home, const HeardTimes& heard);

// repair-evict.meta: the old keys of machines that have paired again. The daemon adds them and the
// brain takes them, to drop their rows from its memory; each key added is taken once.
Result<> add_repair_evictions(const Home& home, const std::set<NodeId>& nodes);
std::set<NodeId> take_repair_evictions(const Home& home);

}  // namespace kiv::peer
