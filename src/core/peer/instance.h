#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/protocol/endpoint_type.h"
#include "core/protocol/ids.h"

namespace kiv::peer {

// Listings show it as JSON has it: json::name_of(status) is "Active".
enum class Status { active, dormant, suspended, offline };

// One endpoint on one node, as that node advertises it: a row of the registry.
struct Instance {
  NodeId node;
  Status status = Status::offline;
  std::uint64_t epoch = 0;               // From the node's own counter; the greater is the newer.
  std::optional<std::string> resources;  // What the endpoint offers, in its own words.
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<protocol::EndpointType> endpoint_type;
  bool bound = true;
  std::optional<std::string> controller_node;
  bool harness_only = false;
  std::optional<std::string> adapter;
  std::vector<std::string> recent_projects;
  bool controlled = false;

  bool is_live() const { return status != Status::offline; }

  bool operator==(const Instance&) const = default;
};

const json::Names<Status>& shape_of(json::For<Status>);
const json::Shape<Instance>& shape_of(json::For<Instance>);

}  // namespace kiv::peer
