/*
 * Turns a gathered listing into the text that people read: this node, the caller's nested perches,
 * a section for each other node, and the unlisted endpoints. The listing holds remote rows by
 * subnet, so they are first regrouped by node, which merges an endpoint seen in several subnets
 * into one cell. The count of remote nodes uses the same grouping and so agrees with the sections
 * shown. The grouping points into the listing, which must outlive it.
 */
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "app/endpoint/listing.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/peer/node_names.h"

namespace kiv::endpoint {
namespace {

constexpr std::string_view cyan = "36";
constexpr std::string_view grey = "90";
constexpr std::string_view orange = "38;5;208";

// All that the subnets say of one other node.
struct Sightings {
  std::optional<std::string> label;
  std::set<std::string> subnets;
  // Points at rows inside the listing, with one row for each endpoint id however many subnets show
  // it.
  std::map<PerchName, const peer::ResourceRow*> newest;
};

struct RemoteNodeGroup {
  std::string header;
  std::set<std::string> subnets;
  std::vector<InstanceCell> cells;
};

std::map<NodeId, Sightings> sightings_by_node(const Listing& listing) {
  std::map<NodeId, Sightings> nodes;
  for (const ListedSubnet& subnet : listing.subnets) {
    for (const peer::ResourceRow& row : subnet.rows) {
      // With no known own node nothing compares equal here, so no row is skipped.
      if (row.node == listing.own_node) continue;
      Sightings& node = nodes[row.node];
      // The first label that is not blank wins, in the order of the subnets; later ones are not
      // compared with it.
      if (!node.label && !text::is_blank(row.node_label.value_or(""))) node.label = row.node_label;
      node.subnets.insert(subnet.name);
      const peer::ResourceRow*& newest = node.newest[row.id];
      // A fresh map slot holds null and takes the first row. After that only a higher epoch
      // replaces it: of epochs 4, 7 and 7, the first 7 stays.
      if (newest == nullptr || row.epoch > newest->epoch) newest = &row;
    }
  }
  return nodes;
}

std::vector<RemoteNodeGroup> remote_groups(const Listing& listing) {
  std::vector<RemoteNodeGroup> groups;
  for (const auto& [node, seen] : sightings_by_node(listing)) {
    RemoteNodeGroup group{peer::node_label_display(node, seen.label), seen.subnets};
    for (const auto& [id, row] : seen.newest) {
      group.cells.push_back(instance_cell_from_resource(*row));
    }
    groups.push_back(std::move(group));
  }
  // Nodes arrive in the order of their ids, and the stable sort keeps that order between two that
  // share a header.
  std::ranges::stable_sort(groups, {}, &RemoteNodeGroup::header);
  return groups;
}

std::vector<InstanceCell> cells_of(std::span<const ListedPerch> perches) {
  std::vector<InstanceCell> cells;
  for (const ListedPerch& perch : perches) {
    cells.push_back(this_node_cell(perch.entry, perch.info, perch.project));
    // Set afterwards, because the cell is made from the entry, info and project, and the count is
    // in none of these.
    cells.back().waiting_for_person = perch.waiting_for_person;
  }
  return cells;
}

std::string line(const TableStyle& style, std::string_view color, std::string_view text) {
  return style.paint(color, text) + '\n';
}

// The total also tells how many cells the filter held back: of 5 cells with 3 shown, it is given 3
// and 2.
std::string counted_table(const std::vector<InstanceCell>& cells, const TableStyle& style) {
  const std::vector<InstanceCell> shown = filter_and_order(cells, style.show_all);
  return format_instance_rows(shown, style) +
         render_total(shown.size(), cells.size() - shown.size(), style);
}

std::string local_section(const Listing& listing, std::string_view node, const TableStyle& style) {
  std::string section = line(style, cyan, fmt::format("This node: {}", node));
  std::vector<std::string_view> joined;
  for (const ListedSubnet& subnet : listing.subnets) joined.push_back(subnet.name);
  if (!joined.empty())
    section += line(style, grey, "  Joined subnets: " + text::join(joined, ", "));
  if (listing.local.empty()) section += "  (no local perches)\n";
  return section + counted_table(cells_of(listing.local), style);
}

// Gives an empty string, without a heading, when the caller has nothing nested. The rows are
// neither filtered nor totalled, unlike those of the other sections.
std::string nested_section(const Listing& listing, const TableStyle& style) {
  if (listing.nested.empty() && listing.nested_names.empty()) return {};
  std::string section = line(style, grey, "  Your nested perches:") +
                        format_instance_rows(cells_of(listing.nested), style);
  for (const std::string& name : listing.nested_names) {
    section += line(style, grey, "    " + name + "  psyche companion (status not recorded)");
  }
  return section;
}

std::string remote_section(const RemoteNodeGroup& group, const TableStyle& style) {
  return line(style, orange, group.header) +
         line(style, grey, "  Shared subnets: " + text::join(group.subnets, ", ")) +
         counted_table(group.cells, style);
}

}  // namespace

std::string render_listing(const Listing& listing, std::string_view node, const TableStyle& style) {
  std::string view = local_section(listing, node, style) + nested_section(listing, style);
  for (const RemoteNodeGroup& group : remote_groups(listing)) view += remote_section(group, style);
  return view + render_unlisted(listing.unlisted, style);
}

// A node that appears in three subnets counts once, and this node does not count when its id is
// known.
std::size_t count_remote_nodes(const Listing& listing) { return sightings_by_node(listing).size(); }

}  // namespace kiv::endpoint
