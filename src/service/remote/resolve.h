// Finds the node that hosts an endpoint, in the registry snapshots. No daemon is asked, and nothing
// is kept between calls.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "core/peer/resolve.h"

namespace kiv::remote {

// Why a request has no other node to go to.
enum class Miss {
  not_found,
  local,
  ambiguous,  // The text tells the user how to choose.
  failed,
};

struct Owner {
  EndpointId id;
  peer::Instance instance;
  std::string label;  // For people: the node's label, or else the start of its key.
};

using OwnerResult = Result<Owner, ErrorOf<Miss>>;

// Among the live rows that this node's own settings do not hide.
OwnerResult resolve_owner(const Home& home, const protocol::Address& target);
OwnerResult resolve_owner(const Home& home, std::string_view target);

// Why a request has no other node to go to, once our own records have been asked too.
enum class NoRoute { local, unknown, ambiguous, excluded, failed };

// The node that a registry lists for the target or, when none does, the one that this node's own
// records name. A target that a qualifier places does not go to one that wrote from another node,
// nor one that names a subnet to a node outside it.
Result<std::string, ErrorOf<NoRoute>> route_owner(const Home& home,
                                                  const protocol::Address& target);

// Whether a qualified address means an endpoint of this node, even when no registry has a row for
// it: it names this node after its "@", by key or host name, or names no node and the endpoint has
// a perch here. A subnet that it names is one that this node is in, and that this node's settings
// do not hide the endpoint from.
bool names_this_node(const Home& home, const protocol::Address& target);

// A node as people know it: by the label that a registry or the roster holds, or else by the start
// of its key.
std::string node_shown_name(const Home& home, std::string_view node);

// What to write after "@" for another node whose row for the endpoint is live in this node's
// registries, if there is one. It reads only the snapshots that this node holds.
std::optional<std::string> live_namesake_node(const Home& home, const PerchName& id);

// For each node, what to write after "@" to mean it: its label, unless another of them shares it.
std::vector<std::string> node_qualifiers(std::span<const NodeId> nodes,
                                         const peer::Registries& registries);

std::string render_refusal(std::string_view id, const peer::Ambiguity& ambiguity,
                           const peer::Registries& registries);

// The nodes of the registry whose keys start so. `prefix` is in lower case.
std::vector<NodeId> resolve_short_node(std::string_view prefix,
                                       const peer::SubnetRegistry& registry);

}  // namespace kiv::remote
