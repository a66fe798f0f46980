// Endpoints as people are shown them, from this node's perches and from the subnets' registries.
// Only local files are read, and whatever cannot be read is left out. Texts are as agents and peers
// wrote them: a view must make them harmless.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoint/display_state.h"
#include "core/context/project_refs.h"
#include "core/home/perch_entries.h"
#include "core/home/sessions_log.h"
#include "core/peer/projection.h"

namespace kiv::endpoint {

using context::ProjectRef;

// The livelier first.
enum class EpStatus { online, suspended, offline };

// A prior session, with the name of the project it ran in; that is empty when it had no folder.
struct ResumeRow : home::SessionEntry {
  std::string project_label;
};

struct EndpointRow {
  std::string id;
  bool local = false;         // Made from a perch, and not from a registry.
  bool on_this_node = false;  // Also true of a registry's row for one of our own endpoints.
  std::string group_label;    // "local", or the node as people see it.
  std::string location;       // "LOCAL", or the node as people see it.
  std::string node_key;       // Empty when `local`.
  std::vector<std::string> subnets;

  std::string adapter;
  std::string kind;
  std::string description;
  std::vector<std::string> recent_projects;  // Their ids.
  std::vector<ProjectRef> projects;          // Only when `local`.
  std::vector<ResumeRow> resume_rows;        // Only when `local` and offline. The newest first.

  EpStatus status = EpStatus::offline;
  bool unbound = false;
  home::Control control = home::Control::unclaimed;
  bool controlled = false;
  std::optional<std::string> controller;  // The node that drives it, as people see it.
  bool controlled_locally = false;
  std::uint32_t viewers = 0;
  std::uint64_t waiting_for_person =
      0;  // Only when `local`: messages that wait for a person's line.

  bool is_online() const { return status == EpStatus::online; }
  EpDisplay display() const;
};

using NodeLabels = std::map<std::string, std::string, std::less<>>;

// By node key. The first subnet that knows a node names it.
NodeLabels node_label_map(const Home& home);

// Without projects and prior sessions, which take further files.
EndpointRow from_perch(const home::PerchEntry& entry, const std::optional<home::InfoJson>& info,
                       const NodeLabels& labels = {});
EndpointRow from_resource_row(const peer::ResourceRow& row, const NodeLabels& labels = {});

struct GatherOptions {
  bool history = true;  // Projects and prior sessions, which take further files.
};

// This node's endpoints and then those of the registries, each of these once for its node. Workers
// and psyches are left out.
std::vector<EndpointRow> gather_endpoints(const Home& home, const GatherOptions& options = {});

}  // namespace kiv::endpoint
