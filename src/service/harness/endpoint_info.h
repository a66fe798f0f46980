// Who an endpoint is, where it runs, and which node drives it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/home.h"

namespace kiv::harness {

struct NodeRefJson {
  std::optional<std::string> label;
  std::string key;  // Empty for a node without a usable key.
};

struct EndpointInfoJson {
  std::string id;
  std::string endpoint_type;
  std::optional<std::string> adapter;
  NodeRefJson local_node;
  std::optional<NodeRefJson> attached_node;
  bool controlled = false;
  std::optional<std::string> project;
  std::optional<std::string> cwd;
  std::vector<std::string> subnets;  // The node's.
  std::string activity;
};

const json::Shape<NodeRefJson>& shape_of(json::For<NodeRefJson>);
const json::Shape<EndpointInfoJson>& shape_of(json::For<EndpointInfoJson>);

// None without a status record. Anything else that cannot be read leaves its member empty.
std::optional<EndpointInfoJson> endpoint_info(const Home& home, const PerchName& id);

}  // namespace kiv::harness
