// What this node says of itself in each round: a row for every local endpoint in every subnet,
// an offline row for each endpoint erased since, and its label.
#include <algorithm>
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

constexpr std::size_t max_recent_projects = 8;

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

peer::Status perch_status(const Path& perch) {
  if (!home::is_perch_alive(perch)) {
    return home::is_perch_unbound(perch) ? peer::Status::dormant : peer::Status::suspended;
  }
  const auto rest = live::read_rest(perch);
  if (!rest || rest->state == live::RestState::active) return peer::Status::active;
  return rest->state == live::RestState::dormant ? peer::Status::dormant : peer::Status::suspended;
}

// The projects of the newest sessions, each once; those run inside the state home are not
// projects.
std::vector<std::string> recent_projects(const Home& home, const Path& perch) {
  std::vector<std::string> projects;
  std::set<std::string> seen_dirs;
  const auto entries = home::sessions_log::read_all(perch);
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (projects.size() == max_recent_projects) break;
    if (!entry->cwd || !seen_dirs.insert(*entry->cwd).second) continue;
    if (context::path_under(Path(*entry->cwd), home.root())) continue;
    std::string project = context::project_id_for_dir(Path(*entry->cwd));
    if (project.empty() || std::ranges::find(projects, project) != projects.end()) continue;
    projects.push_back(std::move(project));
  }
  return projects;
}

struct RowBasis {
  const Home& home;
  const NodeId& node;
  const std::optional<std::string>& label;
  const std::optional<std::string>& machine_id;
  const std::optional<std::string>& resources_blurb;
  const std::vector<std::string>& shell_adapters;
};

peer::Instance local_row(const RowBasis& basis, const Path& perch) {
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
      .controller_node = info.driven_by,
      .harness_only = info.state == "live_agent" && info.controllable != true,
      .adapter = info.adapter,
      .recent_projects = recent_projects(basis.home, perch),
      .controlled = info.controlled,
  };
  if (!info.state.empty()) row.endpoint_type = info.state;
  if (!row.controller_node && info.controlled) row.controller_node = basis.node.str();
  return row;
}

}  // namespace

std::vector<peer::RegistryFeedRecord> RegistryHost::advertise_local() {
  const auto subnets = trust::SubnetStore::load(home_);
  std::ignore = trust::adopt_for_unset(home_, subnets);
  const auto visibility = trust::VisibilityStore::load(home_);
  const auto settings = home::DaemonConfig::load(home_);
  const auto shells = shell_adapter_names(home_);
  const RowBasis basis{home_, node_, host_label_, machine_id_, settings.resources_blurb, shells};

  std::vector<peer::RegistryFeedRecord> feed;
  {
    const std::scoped_lock lock(registries_mutex_, epoch_mutex_);
    const bool engine_room = trust::engine_room_advertisable(home_);
    std::set<PerchName, std::less<>> local;
    for (const PerchName& id : home::list_self_perch_ids(home_)) {
      if (id.str() == protocol::engine_room_id && !engine_room) continue;
      local.insert(id);
      const peer::Instance row = local_row(basis, home_.resolve_perch_path(id));
      for (const trust::SubnetRecord& subnet : subnets.subnets) {
        const auto epoch = epoch_.next_epoch();
        if (!epoch) continue;
        peer::Instance stamped = row;
        stamped.epoch = *epoch;
        const auto joined =
            peer::advertise_if_visible(registries_[subnet.name], visibility, subnet.name,
                                       subnet.hide_new_endpoints, id, stamped);
        if (!joined) {
          os::report("REGISTRY_COLLISION:{}:{}", subnet.name, joined.error().text());
        } else if (*joined) {
          feed.emplace_back(peer::RegistryUpdate{subnet.name, id, std::move(stamped)});
        }
      }
    }
    for (const trust::SubnetRecord& subnet : subnets.subnets) {
      peer::SubnetRegistry& registry = registries_[subnet.name];
      std::vector<PerchName> ghosts;
      for (const auto& [id, rows] : registry.by_id) {
        if (local.contains(id)) continue;
        if (std::ranges::any_of(rows,
                                [&](const auto& r) { return r.node == node_ && r.is_live(); })) {
          ghosts.push_back(id);
        }
      }
      for (const PerchName& id : ghosts) {
        const auto epoch = epoch_.next_epoch();
        if (!epoch) continue;
        peer::Instance tombstone{.node = node_,
                                 .status = peer::Status::offline,
                                 .epoch = *epoch,
                                 .node_label = host_label_,
                                 .machine_id = machine_id_,
                                 .bound = false};
        registry.merge_instance(id, tombstone);
        feed.emplace_back(peer::RegistryUpdate{subnet.name, id, std::move(tombstone)});
        os::report("ROSTER_GHOST_HEAL:{}: erased perch advertised offline", subnet.name);
      }
    }
    if (host_label_) {
      for (const trust::SubnetRecord& subnet : subnets.subnets) {
        const auto epoch = epoch_.next_epoch();
        if (!epoch) continue;
        registries_[subnet.name].merge_node_label(node_, *host_label_, *epoch);
        feed.emplace_back(peer::NodeLabelUpdate{subnet.name, node_, *host_label_, *epoch});
      }
    }
  }
  write_snapshots();
  return feed;
}

}  // namespace kiv::replication
