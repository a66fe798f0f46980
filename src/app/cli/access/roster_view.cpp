/*
 * Turns the rules and modes of one scope into a list of entities, then prints that list as text or
 * describes it for JSON. Both entry points share the subnet and machine rows through shared_items;
 * the endpoint scope then appends a row for each sender endpoint, placed on a machine when its
 * place is known. Rows are grouped by subject, so several rules about one subject become a single
 * row with a count. Nothing is loaded here: the caller supplies the captured modes, the label and
 * the placements.
 */
#include "app/cli/access/roster_view.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/text/split.h"
#include "core/trust/mode_word.h"

namespace kiv::cli {
namespace {

using trust::AccessRule;
using trust::Subject;

// Kind and value must both match, so an endpoint and a subnet that share a name are counted apart.
std::size_t count_about(const std::vector<AccessRule>& rules, Subject::Kind kind,
                        std::string_view value) {
  return std::ranges::count_if(rules, [&](const AccessRule& rule) {
    return rule.subject.kind == kind && rule.subject.value == value;
  });
}

// Keeps the order of first appearance, so the roster follows the order of the rules: subjects b,
// a, b give b, a.
std::vector<std::string> subjects_of(const std::vector<AccessRule>& rules, Subject::Kind kind) {
  std::vector<std::string> seen;
  for (const AccessRule& rule : rules) {
    if (rule.subject.kind != kind) continue;
    if (std::ranges::find(seen, rule.subject.value) == seen.end())
      seen.push_back(rule.subject.value);
  }
  return seen;
}

// Subnets, then this machine's own mode, then other machines.
std::vector<RosterItem> shared_items(const std::vector<AccessRule>& rules,
                                     const trust::Modes& node_modes,
                                     const std::vector<trust::CapturedSubnetModes>& captured,
                                     const std::string& node_label) {
  using enum Subject::Kind;
  std::vector<std::string> subnets = subjects_of(rules, subnet_wildcard);
  // A subnet can have captured modes and no rule. Those are added after the ruled ones without
  // repeats: rules about lab, with modes captured for lab and home, give lab, home.
  for (const auto& pair : captured) {
    if (std::ranges::find(subnets, pair.subnet) == subnets.end()) subnets.push_back(pair.subnet);
  }
  std::vector<RosterItem> items;
  for (const std::string& subnet : subnets) {
    SubnetItem item{.subnet = subnet, .rules = count_about(rules, subnet_wildcard, subnet)};
    // Looked up by name because the merged list no longer lines up with the captured one. A subnet
    // known only from its rules finds nothing and keeps an unset mode.
    const auto pair = std::ranges::find(captured, subnet, &trust::CapturedSubnetModes::subnet);
    if (pair != captured.end()) item.mode = trust::mode_word(pair->modes);
    items.emplace_back(std::move(item));
  }
  // The modes may have no word; this machine then gets no row at all, as a row here exists only to
  // show the mode.
  if (auto word = trust::mode_word(node_modes))
    items.emplace_back(HomeNodeItem{node_label, *std::move(word)});
  for (const std::string& node : subjects_of(rules, Subject::Kind::node))
    items.emplace_back(ExternalNodeItem{node, count_about(rules, Subject::Kind::node, node)});
  return items;
}

// Zero takes the plural form.
std::string rules_text(std::size_t count) {
  return count == 1 ? "1 access rule" : fmt::format("{} access rules", count);
}

// The colour is the parameter of an ANSI escape sequence, and the reset after the text keeps it
// from running into the next line. With colour off the line comes back unchanged.
std::string painted(std::string line, std::string_view colour, bool on) {
  return on ? fmt::format("\x1b[{}m{}\x1b[0m", colour, line) : line;
}

// Subnet and endpoint lines stay unpainted whatever the flag says. A subnet with no rules shows no
// count, since it may be listed for its mode alone.
std::string line_of(const RosterItem& item, bool colour) {
  if (const auto* subnet = std::get_if<SubnetItem>(&item)) {
    std::string line = subnet->subnet;
    if (subnet->mode) line += " - mode: " + *subnet->mode;
    if (subnet->rules > 0) line += " - " + rules_text(subnet->rules);
    return line;
  }
  if (const auto* home = std::get_if<HomeNodeItem>(&item))
    return painted(fmt::format("{} - mode: {}", home->node, home->mode), "36", colour);
  if (const auto* node = std::get_if<ExternalNodeItem>(&item))
    return painted(fmt::format("{} - {}", node->node, rules_text(node->rules)), "90", colour);
  // The three other alternatives have returned by now. A new item type needs its own branch above,
  // or this get throws.
  const auto& endpoint = std::get<EndpointItem>(item);
  // With a place known, the line reads like "alpha@desk (lab, home) - 1 access rule"; without one,
  // "alpha - 1 access rule".
  std::string line = endpoint.id;
  if (endpoint.node) line += "@" + *endpoint.node;
  if (!endpoint.shared_subnets.empty())
    line += " (" + text::join(endpoint.shared_subnets, ", ") + ")";
  return line + " - " + rules_text(endpoint.rules);
}

}  // namespace

// Combines the endpoint's own rules with the node's modes, so the mode shown for this machine is
// the node's and not one of the endpoint's.
std::vector<RosterItem> roster_for_target(const trust::EndpointAcl& entry,
                                          const trust::Modes& node_modes,
                                          const std::vector<trust::CapturedSubnetModes>& captured,
                                          const std::string& node_label,
                                          const Placements& placements) {
  std::vector<RosterItem> items = shared_items(entry.rules, node_modes, captured, node_label);
  for (const std::string& id : subjects_of(entry.rules, Subject::Kind::sender_endpoint)) {
    EndpointItem item{.id = id,
                      .rules = count_about(entry.rules, Subject::Kind::sender_endpoint, id)};
    // An endpoint with no placement still gets its row, with node and subnets left unset, so a
    // ruled subject is not lost from the view.
    if (const auto placed = placements.find(id); placed != placements.end()) {
      item.node = placed->second.node;
      item.shared_subnets = placed->second.subnets;
    }
    items.emplace_back(std::move(item));
  }
  return items;
}

// Here rules and modes both come from the node's entry, and the rows are those of shared_items:
// subnets and machines, no sender endpoints.
std::vector<RosterItem> roster_for_node(const trust::NodeAcl& node,
                                        const std::vector<trust::CapturedSubnetModes>& captured,
                                        const std::string& node_label) {
  return shared_items(node.rules, node.modes, captured, node_label);
}

std::string render_roster(std::string_view title, const std::vector<RosterItem>& items,
                          bool colour) {
  std::string text = std::string(title) + "\n";
  // An empty roster gets a line of its own, so that the title is not followed by silence.
  if (items.empty())
    return text + "  (no ruled access entities — every decision comes from open fallbacks)\n";
  for (const RosterItem& item : items) text += "  " + line_of(item, colour) + "\n";
  return text;
}

// The shapes are statics, built on the first call, so the returned reference stays valid for later
// callers.
const json::Tagged<RosterItem>& shape_of(json::For<RosterItem>) {
  static const json::Shape<SubnetItem> subnet{
      json::required("subnet", &SubnetItem::subnet),
      json::optional("mode", &SubnetItem::mode),
      json::required("rules", &SubnetItem::rules),
  };
  static const json::Shape<HomeNodeItem> home{
      json::required("node", &HomeNodeItem::node),
      json::required("mode", &HomeNodeItem::mode),
  };
  static const json::Shape<ExternalNodeItem> external{
      json::required("node", &ExternalNodeItem::node),
      json::required("rules", &ExternalNodeItem::rules),
  };
  static const json::Shape<EndpointItem> endpoint{
      json::required("id", &EndpointItem::id),
      json::optional("node", &EndpointItem::node),
      json::omittable("shared_subnets", &EndpointItem::shared_subnets),
      json::required("rules", &EndpointItem::rules),
  };
  // The "kind" field tells a reader which alternative follows, and these words are part of the
  // JSON output: renaming one changes it for whoever reads it. Each item type in the variant has
  // its entry here.
  static const json::Tagged<RosterItem> shape{
      "kind",
      {
          json::when<SubnetItem>("subnet", subnet),
          json::when<HomeNodeItem>("home-node", home),
          json::when<ExternalNodeItem>("external-node", external),
          json::when<EndpointItem>("endpoint", endpoint),
      }};
  return shape;
}

}  // namespace kiv::cli
