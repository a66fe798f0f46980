/*
 * Turns an address into one row, no row or an ambiguity. candidates_for first reduces the
 * registries to one live, visible row for each node, and resolve_among then picks by the node
 * qualifier or, without one, prefers the local node. The chosen subnet is put back at the end,
 * since the picking sees only rows.
 */
#include "core/peer/resolve.h"

#include <algorithm>

#include "core/peer/node_names.h"

namespace kiv::peer {
namespace {

using Rows = std::span<const Instance* const>;

// A sole row is taken even when it is remote. Among several, a local row ends the search and the
// nodes gathered so far are discarded.
Resolution resolve_unqualified(Rows rows, const NodeId& local_node) {
  if (rows.empty()) return Resolution::NotFound{};
  if (rows.size() == 1) return Resolution::Found{*rows.front()};
  Ambiguity::ManyNodes many;
  for (const Instance* row : rows) {
    if (row->node == local_node) return Resolution::Found{*row};
    many.nodes.push_back(row->node);
  }
  return Ambiguity(std::move(many));
}

Resolution resolve_qualified(Rows rows, const std::string& qualifier) {
  // This ends up as the last match, which is used only when it is also the only one.
  const Instance* match = nullptr;
  std::vector<std::string> nodes;
  for (const Instance* row : rows) {
    if (!node_qualifier_names(row->node, row->node_label, qualifier)) continue;
    match = row;
    nodes.emplace_back(row->node.short_form());
  }
  if (!match) return Resolution::NotFound{};
  if (nodes.size() == 1) return Resolution::Found{*match};
  return Ambiguity(Ambiguity::ManyMatches{qualifier, std::move(nodes)});
}

// Points into the registries, so they must not change while candidates are in use. Found holds its
// own copy of the row.
struct Candidate {
  const Instance* row;
  const SubnetName* subnet;

  const NodeId& node() const { return row->node; }
};

// One for each node: in the subnet's own order when the address names one, else by key.
std::vector<Candidate> candidates_for(const Registries& registries,
                                      const protocol::Address& address,
                                      const HiddenInSubnet& hidden) {
  std::vector<Candidate> candidates;
  for (const auto& [subnet, registry] : registries) {
    if ((address.subnet && subnet != *address.subnet) || hidden(subnet, address.id)) continue;
    for (const Instance& row : registry.instances(address.id)) {
      if (!row.is_live()) continue;
      // With epoch 3 in two subnets, the first stays; a 4 in the second would take over both the
      // row and the subnet, in the same place.
      const auto held = std::ranges::find(candidates, row.node, &Candidate::node);
      if (held == candidates.end()) {
        candidates.push_back({&row, &subnet});
      } else if (held->row->epoch < row.epoch) {
        *held = {&row, &subnet};
      }
    }
  }
  // Without this, the order of nodes in an ambiguity would follow whichever subnet showed each of
  // them first.
  if (!address.subnet) std::ranges::sort(candidates, {}, &Candidate::node);
  return candidates;
}

// Chooses among the rows of one id by the address's node qualifier. Without one, the row of the
// local node wins over any others.
Resolution resolve_among(Rows rows, const protocol::Address& address, const NodeId& local_node) {
  return address.node ? resolve_qualified(rows, *address.node)
                      : resolve_unqualified(rows, local_node);
}

}  // namespace

Resolution resolve_across_visible(const Registries& registries, const protocol::Address& address,
                                  const NodeId& own_node, const HiddenInSubnet& hidden) {
  const std::vector<Candidate> candidates = candidates_for(registries, address, hidden);
  std::vector<const Instance*> rows(candidates.size());
  std::ranges::transform(candidates, rows.begin(), &Candidate::row);

  Resolution resolution = resolve_among(rows, address, own_node);
  if (auto* found = std::get_if<Resolution::Found>(&resolution)) {
    // Each node occurs once among the candidates, so its node alone leads back to the right
    // subnet.
    found->subnet = *std::ranges::find(candidates, found->instance.node, &Candidate::node)->subnet;
  }
  return resolution;
}

}  // namespace kiv::peer
