// The one-way feed by which a node pushes its rows and its label to a peer. Its lines carry no tag.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/json/fwd.h"
#include "core/peer/instance.h"
#include "core/protocol/ids.h"

namespace kiv::peer {

struct RegistryUpdate {
  SubnetName subnet;
  PerchName endpoint_id;
  Instance instance;
};

struct NodeLabelUpdate {
  SubnetName subnet;
  NodeId node;
  std::string label;
  std::uint64_t epoch = 0;
};

using RegistryFeedRecord = std::variant<RegistryUpdate, NodeLabelUpdate>;

const json::Shape<RegistryUpdate>& shape_of(json::For<RegistryUpdate>);
const json::Shape<NodeLabelUpdate>& shape_of(json::For<NodeLabelUpdate>);
const json::Untagged<RegistryFeedRecord>& shape_of(json::For<RegistryFeedRecord>);

}  // namespace kiv::peer
