// Every endpoint that this node can see, for `kiv endpoint list`. Nothing stored is changed, and a
// store that cannot be read counts as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoint/table.h"
#include "app/endpoint/unlisted.h"
#include "core/home/perch.h"
#include "core/trust/subnet_store.h"

namespace kiv::endpoint {

struct ListScope {
  std::optional<std::string> subnet;  // Otherwise all that the node holds.
  bool workers = false;
  std::optional<std::string> caller;  // The endpoint that asks.
};

struct ListedPerch {
  home::PerchEntry entry;
  home::Perch perch;
  std::optional<home::InfoJson> info;
  std::optional<ProjectRef> project;
  // How many messages wait for the line that a person has begun in its session.
  std::uint64_t waiting_for_person = 0;
};

struct ListedSubnet {
  std::string name;
  std::vector<peer::ResourceRow> rows;  // This node's own among them.
};

struct Listing {
  std::optional<NodeId> own_node;
  std::vector<ListedPerch> local;
  std::vector<ListedPerch> nested;        // Below the caller's perch.
  std::vector<std::string> nested_names;  // The psyches there that have no status record.
  std::vector<ListedSubnet> subnets;
  std::vector<UnlistedRow> unlisted;
};

Listing gather_listing(const Home& home, const trust::SubnetStore& subnets, const ListScope& scope);

// The human view, below the caller's own pin. `node` is this node as people see it.
std::string render_listing(const Listing& listing, std::string_view node, const TableStyle& style);

// How many other nodes have a row in it.
std::size_t count_remote_nodes(const Listing& listing);

}  // namespace kiv::endpoint
