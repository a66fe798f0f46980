// What this node says of itself in each round: a row for every local endpoint in every subnet,
// an offline row for each endpoint erased since, and its label.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/os/output.h"
#include "core/adapter/registry.h"
#include "core/context/project.h"
#include "core/home/daemon_config.h"
#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"
#include "core/home/sessions_log.h"
#include "core/peer/advertise.h"
#include "core/trust/engine_room.h"
#include "core/trust/home_subnet.h"
#include "core/trust/visibility.h"
#include "service/live/rest_state.h"
#include "service/replication/registry_host.h"

namespace kiv::replication {

namespace {

// Bounds the project list of a row. Sessions are read newest first, so the older projects are the
// ones that drop off.
constexpr std::size_t max_recent_projects = 8;

// Names the adapters of kind shell that have a shell section without broadcast. The section is
// optional, so it is tested before its flag is read.
std::vector<std::string> shell_adapter_names(const Home& home) {
  std::vector<std::string> names;
  for (const adapter::RegisteredAdapter& registered : adapter::registered(home)) {
    const auto& shell = registered.manifest.shell;
    if (registered.manifest.adapter.kind == adapter::AdapterKind::shell && shell &&
        !shell->broadcast) {
      names.push_back(registered.record.name);
    }
  }
  return names;
}

// A perch that is not alive is dormant when unbound and suspended otherwise. For a live one the
// rest record decides.
peer::Status perch_status(const home::Perch& perch) {
  if (!home::is_perch_alive(perch)) {
    return home::is_perch_unbound(perch) ? peer::Status::dormant : peer::Status::suspended;
  }
  const auto rest = live::read_rest(perch);
  // A live perch without a readable rest record counts as active.
  if (!rest || rest->state == live::RestState::active) return peer::Status::active;
  return rest->state == live::RestState::dormant ? peer::Status::dormant : peer::Status::suspended;
}

// The projects of the newest sessions, each once; those run inside the state home are not
// projects.
std::vector<std::string> recent_projects(const Home& home, const home::Perch& perch) {
  std::vector<std::string> projects;
  std::set<std::string> seen_dirs;
  const auto entries = home::sessions_log::read_all(perch);
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (projects.size() == max_recent_projects) break;
    // The insert fails for a directory seen before, so each directory is resolved to a project at
    // most once, however many sessions ran there.
    if (!entry->cwd || !seen_dirs.insert(*entry->cwd).second) continue;
    if (context::path_under(Path(*entry->cwd), home.root())) continue;
    std::string project = context::project_id_for_dir(Path(*entry->cwd));
    // Different directories may give the same project id, so the ids are checked for repeats as
    // well as the directories.
    if (project.empty() || std::ranges::find(projects, project) != projects.end()) continue;
    projects.push_back(std::move(project));
  }
  return projects;
}

// What the rows of one round share. The members are references, so the objects behind them must
// outlive the basis; advertise_local keeps them for the whole call.
struct RowBasis {
  const Home& home;
  const NodeId& node;
  const std::optional<std::string>& label;
  const std::optional<std::string>& machine_id;
  const std::optional<std::string>& resources_blurb;
  const std::vector<std::string>& shell_adapters;
};

// Builds the row without an epoch, since that differs by subnet: endpoint() stamps a copy for each
// one.
peer::Instance local_row(const RowBasis& basis, const home::Perch& perch) {
  // An endpoint whose info cannot be read is still advertised, from default values.
  const home::InfoJson info = home::read_info(perch).value_or(home::InfoJson{});
  peer::Instance row{
      .node = basis.node,
      .status = perch_status(perch),
      .resources = info.resources ? info.resources : basis.resources_blurb,
      .last_active_ms = info.last_active_ms,
      .shell_adapters = basis.shell_adapters,
      .node_label = basis.label,
      .machine_id = basis.machine_id,
      .bound = home::is_perch_alive(perch),
      .controller_node = info.seats.driven_by,
      .harness_only = info.is_harness_only(),
      .adapter = info.adapter,
      .recent_projects = recent_projects(basis.home, perch),
      .controlled = info.seats.controlled,
  };
  if (!info.type.empty()) row.endpoint_type = info.type;
  // A controlled endpoint that names no driving node is taken as driven from here: with controlled
  // set and driven_by empty, controller_node becomes this node's own id.
  if (!row.controller_node && info.seats.controlled) row.controller_node = basis.node.str();
  return row;
}

using Collisions = std::map<std::pair<SubnetName, PerchName>, std::vector<NodeId>>;

// One advertisement, made with the registries and the lease counter held.
struct Advertising {
  // Several of these references reach state that the two mutexes guard, so the object must not
  // outlive the lock. Only feed and collisions are its own, and advertise_local moves them out.
  const RowBasis& basis;
  const trust::SubnetStore& subnets;
  peer::Registries& registries;
  trust::EpochSource& epoch;
  const Collisions& told;  // Those found by the last advertisement.
  std::vector<peer::RegistryFeedRecord> feed;
  Collisions collisions;

  // A failed draw of an epoch skips just the record that it was for.
  std::optional<std::uint64_t> next_epoch() {
    const auto drawn = epoch.next_epoch();
    return drawn ? std::optional(*drawn) : std::nullopt;
  }

  // Joins the endpoint to each subnet where it is visible, and says once of another node that has
  // the same id.
  void endpoint(const trust::VisibilityStore& visibility, const PerchName& id,
                const home::Perch& perch) {
    const peer::Instance row = local_row(basis, perch);
    for (const trust::SubnetRecord& subnet : subnets.subnets) {
      // Each subnet takes its own epoch: with three subnets an endpoint draws three, even where it
      // then turns out not to be visible.
      const auto drawn = next_epoch();
      if (!drawn) continue;
      peer::Instance stamped = row;
      stamped.epoch = *drawn;
      const auto joined = peer::advertise_if_visible(
          registries[subnet.name], visibility, subnet.name, subnet.hide_new_endpoints, id, stamped);
      // Without a join nothing enters the feed for this subnet, and the remaining subnets are
      // still tried.
      if (!joined) continue;
      if (joined->collision) collided(subnet.name, *joined->collision);
      feed.emplace_back(peer::RegistryUpdate{subnet.name, id, std::move(stamped)});
    }
  }

  // Reports a collision that is new or whose nodes changed, and keeps it for the next round either
  // way. The same two nodes in rounds 1 and 2 are reported once; a third node in round 3 is
  // reported again. One that is absent for a round is forgotten, so its return is news.
  void collided(const SubnetName& subnet, peer::JoinCollision collision) {
    auto key = std::pair(subnet, collision.endpoint_id);
    const auto before = told.find(key);
    if (before == told.end() || before->second != collision.nodes) {
      os::report("REGISTRY_COLLISION:{}:{}; each is listed with its node", subnet,
                 collision.text());
    }
    collisions.emplace(std::move(key), std::move(collision.nodes));
  }

  // An endpoint erased since its last advertisement is said to be offline, once.
  void ghosts(const std::set<PerchName, std::less<>>& local) {
    for (const trust::SubnetRecord& subnet : subnets.subnets) {
      peer::SubnetRegistry& registry = registries[subnet.name];
      // The ids are gathered first and merged afterwards, so by_id is not changed while it is
      // being iterated.
      std::vector<PerchName> erased;
      for (const auto& [id, rows] : registry.by_id) {
        // Only this node's own live rows qualify. An id that just another node lists is left
        // alone.
        const auto own_live = [&](const auto& row) {
          return row.node == basis.node && row.is_live();
        };
        if (!local.contains(id) && std::ranges::any_of(rows, own_live)) erased.push_back(id);
      }
      for (const PerchName& id : erased) {
        const auto drawn = next_epoch();
        // Skipping leaves the live row in the registry, so the next round finds it again and
        // retries.
        if (!drawn) continue;
        peer::Instance tombstone{.node = basis.node,
                                 .status = peer::Status::offline,
                                 .epoch = *drawn,
                                 .node_label = basis.label,
                                 .machine_id = basis.machine_id,
                                 .bound = false};
        // The registry gets the tombstone before the feed does, because the move below empties it.
        registry.merge_instance(id, tombstone);
        feed.emplace_back(peer::RegistryUpdate{subnet.name, id, std::move(tombstone)});
        os::report("ROSTER_GHOST_HEAL:{}: erased perch advertised offline", subnet.name);
      }
    }
  }

  // The label also travels by itself, so that a node without local endpoints still makes its name
  // known in each subnet.
  void label() {
    if (!basis.label) return;
    for (const trust::SubnetRecord& subnet : subnets.subnets) {
      const auto drawn = next_epoch();
      if (!drawn) continue;
      registries[subnet.name].merge_node_label(basis.node, *basis.label, *drawn);
      feed.emplace_back(peer::NodeLabelUpdate{subnet.name, basis.node, *basis.label, *drawn});
    }
  }
};

}  // namespace

std::vector<peer::RegistryFeedRecord> RegistryHost::advertise_local() {
  const auto subnets = trust::SubnetStore::load(home_);
  // The round goes on with the loaded subnets whatever the adoption returned.
  std::ignore = trust::adopt_for_unset(home_, subnets);
  const auto visibility = trust::VisibilityStore::load(home_);
  const auto settings = home::DaemonConfig::load(home_);
  const auto shells = shell_adapter_names(home_);
  const RowBasis basis{home_, node_, host_label_, machine_id_, settings.resources_blurb, shells};

  std::vector<peer::RegistryFeedRecord> feed;
  {
    // Both mutexes are held for the whole round, so drawing an epoch and merging the record that
    // carries it are one step to other holders. scoped_lock takes the pair without risk of
    // deadlock.
    const std::scoped_lock lock(registries_mutex_, epoch_mutex_);
    Advertising advertising{basis, subnets, registries_, epoch_, collisions_, {}, {}};
    const bool engine_room = trust::engine_room_advertisable(home_);
    std::set<PerchName, std::less<>> local;
    for (const PerchName& id : home::list_self_perch_ids(home_)) {
      // Skipping the id also keeps it out of local, so if it was advertised as live before,
      // ghosts() now says that it is offline.
      if (id.str() == protocol::engine_room_id && !engine_room) continue;
      local.insert(id);
      advertising.endpoint(visibility, id, home::Perch(home_, id));
    }
    // This needs the complete set of local ids. Run before the loop ends, it would declare
    // existing endpoints offline.
    advertising.ghosts(local);
    advertising.label();
    feed = std::move(advertising.feed);
    collisions_ = std::move(advertising.collisions);
  }
  // Called after the block, so that neither mutex is held by this function during the write.
  write_snapshots();
  return feed;
}

}  // namespace kiv::replication
