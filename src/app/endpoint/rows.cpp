/*
 * Builds endpoint rows in two passes and joins them. The first turns the node's listed perch
 * records into rows, the second folds what the subnets' registries advertise into one row for a
 * pair of node and id. gather_endpoints runs both over a single Subnets value, so names,
 * registries and node labels come from the same reading. Registry rows for this very node then
 * take status, control and kind from the matching perch row, which is why the perch rows must be
 * gathered first. What is finally shown of a row is decided later, by EndpointRow::display.
 */
#include "app/endpoint/rows.h"

#include <algorithm>
#include <span>
#include <utility>

#include "app/endpoint/hosted_liveness.h"
#include "core/home/perch.h"
#include "core/peer/exclusions.h"
#include "core/peer/node_names.h"
#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"

namespace kiv::endpoint {
namespace {

using Kind = protocol::EndpointType::Kind;
constexpr std::size_t sessions_offered = 64;

// What the files tell of the subnets, read once.
struct Subnets {
  // The labels are filled from the two members before them. emplace keeps an entry that is already
  // there, so the order of names decides which subnet's label for a node wins, and a subnet
  // without a stored registry adds nothing.
  explicit Subnets(const Home& home)
      : names(trust::SubnetStore::load(home).names()),
        registries(peer::load_registry_snapshots(home)) {
    for (const std::string& name : names) {
      const auto found = registries.find(std::string_view(name));
      if (found == registries.end()) continue;
      for (const auto& [node, known] : found->second.node_labels) {
        labels.emplace(node.str(), known.label);
      }
    }
  }

  std::vector<std::string> names;
  peer::Registries registries;
  NodeLabels labels;
};

bool is_machinery(const protocol::EndpointType& type) {
  return type == Kind::worker || type == Kind::psyche;
}

// Absent stays absent, because display() takes the mere presence of a controller as a sign of
// control. A node without a known label is still shown, by its key alone.
std::optional<std::string> node_shown(const std::optional<std::string>& node,
                                      const NodeLabels& labels) {
  if (!node) return std::nullopt;
  const auto known = labels.find(*node);
  if (known == labels.end()) return peer::node_label_display(*node);
  return peer::node_label_display(*node, known->second);
}

// Whatever is neither offline nor suspended counts as online, so a dormant endpoint does too.
EpStatus status_of(peer::Status status) {
  if (status == peer::Status::offline) return EpStatus::offline;
  return status == peer::Status::suspended ? EpStatus::suspended : EpStatus::online;
}

// The index's own name for the project comes first. A folder that the index does not know goes by
// its folder name, as /src/app becomes "app".
std::string project_label(const context::IndexRead& index, const Path& cwd) {
  const context::CwdProject* const project = index.index.project_for_cwd(cwd);
  return project != nullptr ? project->display : context::folder_name(cwd);
}

std::vector<ResumeRow> resume_rows_for(const Home& home, const context::IndexRead& index,
                                       const home::Perch& perch) {
  std::vector<ResumeRow> rows;
  // The limit is applied before the filter below, so fewer rows than the limit can come back even
  // when the log holds more sessions.
  for (const home::SessionEntry& entry : home::sessions_log::last_k(perch, sessions_offered)) {
    // Sessions that ran inside the state home are dropped. One without a folder cannot be tested
    // for that, so it is kept, with an empty label.
    if (entry.cwd && context::path_under(*entry.cwd, home.root())) continue;
    rows.push_back({entry, entry.cwd ? project_label(index, *entry.cwd) : ""});
  }
  // The log gives its entries oldest first, and the rows are wanted newest first.
  std::ranges::reverse(rows);
  return rows;
}

// Without history the index stays empty and the loop leaves each row before the fields that need
// it. Prior sessions are gathered just for rows that are not online.
std::vector<EndpointRow> local_rows(const Home& home, const NodeLabels& labels,
                                    const std::optional<NodeId>& own_node,
                                    const GatherOptions& options) {
  const context::IndexRead index =
      options.history ? context::read_index(home) : context::IndexRead{};
  std::vector<EndpointRow> rows;
  for (const auto& [entry, info] : listed_records(home)) {
    if (entry.type && is_machinery(*entry.type)) continue;
    const home::Perch perch(home, entry.id);
    // The reference holds only until the next emplace_back, which may move the rows, so it must
    // not outlive this turn of the loop.
    EndpointRow& row = rows.emplace_back(from_perch(entry, info, labels));
    // The raw key is compared here, since row.controller already holds the text meant for people.
    row.controlled_locally = info && own_node && info->seats.driven_by == own_node->str();
    row.waiting_for_person = waiting_for_person(entry, perch);
    if (!options.history) continue;
    row.projects = context::indexed_project_refs(index, row.id);
    for (const ProjectRef& project : row.projects) row.recent_projects.push_back(project.id);
    if (!row.is_online()) row.resume_rows = resume_rows_for(home, index, perch);
  }
  return rows;
}

// Another subnet's word on the same endpoint: the livelier one is believed.
void merge_sighting(EndpointRow& known, EndpointRow seen) {
  if (seen.status >= known.status) return;
  seen.group_label = std::move(known.group_label);
  seen.subnets = std::move(known.subnets);
  known = std::move(seen);
}

std::vector<EndpointRow> registry_rows(const Subnets& subnets, const peer::Exclusions& exclusions) {
  std::vector<EndpointRow> rows;
  // Holds indexes and not pointers, because rows may reallocate as it grows.
  std::map<std::pair<NodeId, PerchName>, std::size_t> positions;
  for (const std::string& subnet : subnets.names) {
    for (const peer::ResourceRow& advertised : exclusions.projection(subnets.registries, subnet)) {
      const auto type = advertised.endpoint_type.value_or(protocol::EndpointType());
      if (is_machinery(type)) continue;
      EndpointRow seen = from_resource_row(advertised, subnets.labels);
      // rows.size() is the index that the row will have if the key is new, so it must be taken
      // before the push below.
      const auto [at, is_new] =
          positions.try_emplace({advertised.node, advertised.id}, rows.size());
      if (is_new) {
        rows.push_back(std::move(seen));
      } else {
        merge_sighting(rows[at->second], std::move(seen));
      }
      // Done after the merge, so that the subnet is noted whichever sighting won.
      rows[at->second].subnets.push_back(subnet);
    }
  }
  return rows;
}

// A perch knows its state better than the advertisement of it, which may be old.
void follow_perch(EndpointRow& advertised, std::span<const EndpointRow> perches) {
  const auto perch = std::ranges::find(perches, advertised.id, &EndpointRow::id);
  if (perch == perches.end()) return;
  advertised.status = perch->status;
  advertised.control = perch->control;
  advertised.kind = perch->kind;
}

}  // namespace

// The first test that holds wins. An offline row that is also controlled shows as offline, and an
// online live agent shows as harness_only unless the broker controls it.
EpDisplay EndpointRow::display() const {
  if (status == EpStatus::offline) return EpDisplay::offline;
  if (status == EpStatus::suspended) return EpDisplay::suspended;
  if (unbound) return EpDisplay::unbound;
  if (controller || controlled) return EpDisplay::controlled;
  const bool harness_only = protocol::EndpointType::from_tag(kind).kind() == Kind::live_agent &&
                            control != home::Control::by_broker;
  return harness_only ? EpDisplay::harness_only : EpDisplay::online;
}

NodeLabels node_label_map(const Home& home) { return Subnets(home).labels; }

// A missing record is replaced by an empty one, so each field falls to its default. The status is
// only ever online or offline here, and an unbound perch counts as online even when it is not
// alive.
EndpointRow from_perch(const home::PerchEntry& entry, const std::optional<home::InfoJson>& info,
                       const NodeLabels& labels) {
  const home::InfoJson record = info.value_or(home::InfoJson{});
  return {.id = entry.id.str(),
          .local = true,
          .on_this_node = true,
          .group_label = "local",
          .location = "LOCAL",
          .adapter = record.adapter.value_or("(unknown adapter)"),
          .kind = std::string(entry.state()),
          .description = record.resources.value_or(""),
          .status = entry.alive || entry.unbound ? EpStatus::online : EpStatus::offline,
          .unbound = entry.unbound,
          .control = record.hosting.control,
          .controlled = record.seats.controlled,
          .controller = node_shown(record.seats.driven_by, labels),
          .viewers = record.seats.viewer_count.value_or(0)};
}

EndpointRow from_resource_row(const peer::ResourceRow& row, const NodeLabels& labels) {
  const std::string location = peer::node_label_display(row.node, row.node_label);
  const EpStatus status = status_of(row.status);
  // Just two kinds come out of this: the live agent tag for a harness-only row, and otherwise an
  // empty one. With the tag goes a control other than by_broker, which is what makes display()
  // answer harness_only. Unbound is set only for an online row.
  return {.id = row.id.str(),
          .group_label = location,
          .location = location,
          .node_key = row.node.str(),
          .adapter = row.adapter.value_or(""),
          .kind = std::string(row.harness_only ? protocol::tag_of(Kind::live_agent) : ""),
          .description = row.resources.value_or(""),
          .recent_projects = row.recent_projects,
          .status = status,
          .unbound = status == EpStatus::online && !row.bound,
          .control = row.harness_only ? home::Control::not_by_broker : home::Control::unclaimed,
          .controlled = row.controlled,
          .controller = node_shown(row.controller_node, labels)};
}

std::vector<EndpointRow> gather_endpoints(const Home& home, const GatherOptions& options) {
  const Subnets subnets(home);
  const std::optional<NodeId> own_node = trust::own_node_hex(home);
  std::vector<EndpointRow> rows = local_rows(home, subnets.labels, own_node, options);
  // Taken before registry rows are added, so that follow_perch searches perch rows alone and never
  // an earlier advertisement.
  const std::size_t perches = rows.size();
  for (EndpointRow& row : registry_rows(subnets, peer::Exclusions::load(home))) {
    row.on_this_node = own_node && own_node->str() == row.node_key;
    // The span is made anew on each turn, since the push_back below may move the rows and leave an
    // older span dangling.
    if (row.on_this_node) follow_perch(row, std::span(rows).first(perches));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kiv::endpoint
