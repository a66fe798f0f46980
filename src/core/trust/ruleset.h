// Access rules as people are shown them: in the engine room's briefing and by the access views.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/access_store.h"

namespace kiv::trust {

// From a node's key, in lower case, to its label.
using NodeLabels = std::map<std::string, std::string, std::less<>>;

// The labels of the roster, and the host name for this node if it has a key yet.
NodeLabels node_label_map(const Home& home);

// Rows sort by their members, in this order.
struct RulesetRow {
  std::string scope;  // "node" or an endpoint's id.
  std::string tier;   // "node-rule" or "endpoint-rule".
  std::string subject;
  std::optional<std::string> subject_label;  // Of a node that has one.
  std::string surface;
  std::string decision;
  std::optional<std::string> origin;  // None for any.
  std::string provenance;
  std::string remove;  // The command line that removes the rule.

  std::strong_ordering operator<=>(const RulesetRow&) const = default;
};

const json::Shape<RulesetRow>& shape_of(json::For<RulesetRow>);

// In these, `endpoint` is the one whose list holds the rule, and none for the node's own list.
using RuleFilter = std::function<bool(std::optional<std::string_view> endpoint, const AccessRule&)>;

RulesetRow row_of(std::optional<std::string_view> endpoint, const AccessRule& rule,
                  const NodeLabels& labels);

// The rules that the filter accepts, sorted.
std::vector<RulesetRow> ruleset_rows_where_with(const AccessStore& store, const RuleFilter& filter,
                                                const NodeLabels& labels);

// A Markdown table with its columns lined up.
std::string render_ruleset_table(std::span<const RulesetRow> rows);

}  // namespace kiv::trust
