/*
 * Turns access rules into rows of plain strings, and those rows into a Markdown table. row_of
 * builds one row from a rule and the list it came from; ruleset_rows_where_with calls it for the
 * rules its filter accepts and sorts the result. Node labels come in as a map, which
 * node_label_map builds from the roster and the host name. render_ruleset_table needs nothing but
 * finished rows, which can also go out as JSON through their shape.
 */
#include "core/trust/ruleset.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json/shape.h"
#include "base/text/ascii.h"
#include "base/text/fit.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/trust/host_label.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"

namespace kiv::trust {
namespace {

constexpr std::size_t columns = 7;
using Cells = std::array<std::string, columns>;
using Widths = std::array<std::size_t, columns>;

// None for an endpoint or a subnet, for a node that the map lacks and for a blank label; the table
// then shows the subject with its key. The map's keys are in lower case, so the rule's value is
// lowered for the lookup.
std::optional<std::string> label_of(const Subject& subject, const NodeLabels& labels) {
  if (subject.kind != Subject::Kind::node) return std::nullopt;
  const auto found = labels.find(text::ascii_lower(subject.value));
  if (found == labels.end() || text::is_blank(found->second)) return std::nullopt;
  return std::string(text::trim(found->second));
}

// A peer chooses its own label, and must not be able to add a cell or a line with it.
std::string md_cell(std::string_view content) {
  return text::replace_all(text::escape_controls(content), "|", "\\|");
}

Cells cells_of(const RulesetRow& row) {
  // The order has to match the headings in render_ruleset_table, where the origin comes before the
  // decision. Only the table swaps a node's key for its label: the row keeps both.
  Cells cells{row.scope,
              row.tier,
              row.subject_label ? "node:" + *row.subject_label : row.subject,
              row.surface,
              row.origin.value_or("-"),
              row.decision,
              row.provenance};
  for (std::string& cell : cells) cell = md_cell(cell);
  return cells;
}

Widths widths_of(const std::vector<Cells>& lines) {
  Widths widths{};
  for (const Cells& cells : lines) {
    for (std::size_t i = 0; i < columns; ++i) {
      // Counts Unicode scalars, not bytes: a precomposed "é" is two bytes but widens its column by
      // one.
      widths[i] = std::max(widths[i], text::count_scalars(cells[i]));
    }
  }
  return widths;
}

Cells separator_of(const Widths& widths) {
  Cells cells;
  for (std::size_t i = 0; i < columns; ++i) cells[i].assign(widths[i], '-');
  return cells;
}

std::string table_line(Cells cells, const Widths& widths) {
  for (std::size_t i = 0; i < columns; ++i) cells[i] = text::pad_end(cells[i], widths[i]);
  return fmt::format("| {} |\n", text::join(cells, " | "));
}

// "endpoint:bob", "node:<key>" or "subnet:lab".
std::string subject_word(const Subject& subject) {
  switch (subject.kind) {
    case Subject::Kind::sender_endpoint: return "endpoint:" + subject.value;
    case Subject::Kind::node: return "node:" + subject.value;
    case Subject::Kind::subnet_wildcard: return "subnet:" + subject.value;
  }
  // A new kind needs a case above, since reaching this point is undefined behaviour.
  std::unreachable();
}

}  // namespace

NodeLabels node_label_map(const Home& home) {
  NodeLabels labels;
  const RosterStore roster = RosterStore::load(home);
  for (const RosterEntry& entry : roster.members) {
    if (!text::is_blank(entry.label)) labels[text::ascii_lower(entry.pubkey_hex)] = entry.label;
  }
  const std::optional<protocol::Identity> own = load_existing_node_key(home);
  const std::optional<std::string> host = os_hostname();
  // Set after the roster, so the host name wins over a label that the roster holds under the same
  // key.
  if (own && host) labels[own->node_id().str()] = *host;
  return labels;
}

const json::Shape<RulesetRow>& shape_of(json::For<RulesetRow>) {
  static const json::Shape<RulesetRow> shape{
      json::required("scope", &RulesetRow::scope),
      json::required("tier", &RulesetRow::tier),
      json::required("subject", &RulesetRow::subject),
      json::optional("subject_label", &RulesetRow::subject_label),
      json::required("surface", &RulesetRow::surface),
      json::required("decision", &RulesetRow::decision),
      json::optional("origin", &RulesetRow::origin),
      json::required("provenance", &RulesetRow::provenance),
      json::required("remove", &RulesetRow::remove),
  };
  return shape;
}

// A rule from the list of endpoint "bob" gets the scope "bob" and the tier "endpoint-rule"; with
// no endpoint they are "node" and "node-rule". An empty list of surfaces is shown as "every", and
// an origin of any is left unset, which the table shows as "-".
RulesetRow row_of(std::optional<std::string_view> endpoint, const AccessRule& rule,
                  const NodeLabels& labels) {
  RulesetRow row{.scope = std::string(endpoint.value_or("node")),
                 .tier = endpoint ? "endpoint-rule" : "node-rule",
                 .subject = subject_word(rule.subject),
                 .subject_label = label_of(rule.subject, labels),
                 .surface = rule.surfaces.empty() ? "every" : text::join(rule.surfaces, ","),
                 .decision = std::string(json::name_of(rule.decision)),
                 .provenance = std::string(json::name_of(rule.provenance)),
                 .remove = remove_command(endpoint, rule)};
  if (rule.origin != OriginQualifier::any) row.origin = json::name_of(rule.origin);
  return row;
}

std::vector<RulesetRow> ruleset_rows_where_with(const AccessStore& store, const RuleFilter& filter,
                                                const NodeLabels& labels) {
  std::vector<RulesetRow> rows;
  const auto add = [&](std::optional<std::string_view> endpoint, const auto& rules) {
    for (const AccessRule& rule : rules) {
      if (filter(endpoint, rule)) rows.push_back(row_of(endpoint, rule, labels));
    }
  };
  add(std::nullopt, store.node.rules);
  for (const EndpointAcl& acl : store.endpoints) add(acl.endpoint, acl.rules);
  // Scopes compare as text, so the rows of an endpoint "amy" come before those of "node", and the
  // rows of "zed" after them.
  std::ranges::sort(rows);
  return rows;
}

std::string render_ruleset_table(std::span<const RulesetRow> rows) {
  std::vector<Cells> lines{{"SCOPE", "TIER", "SUBJECT", "SURFACE", "ORIGIN", "DECISION", "FROM"}};
  for (const RulesetRow& row : rows) lines.push_back(cells_of(row));
  const Widths widths = widths_of(lines);
  // Goes in once the widths are known, as its dashes fill them exactly. The headings are there
  // even without rows, so there is a line to insert after.
  lines.insert(lines.begin() + 1, separator_of(widths));

  std::string table;
  for (Cells& cells : lines) table += table_line(std::move(cells), widths);
  if (rows.empty()) table += "(no rules — every decision comes from the posture tiers above)\n";
  return table;
}

}  // namespace kiv::trust
