/*
 * Reads the words of a command into an access rule and renders a rule as a sentence. A node's
 * spelling has to go through resolve_node_spelling first, because build_access_rule accepts a node
 * only as a 64-hex key. The build then reads subject, surfaces and origin in turn and stops at the
 * first refusal. Throughout, an empty surface list means every surface, so the code takes care not
 * to reach one by accident when a rule is added.
 */
#include "app/cli/access/rule_words.h"

#include <algorithm>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "core/trust/gate.h"
#include "core/trust/ruleset.h"
#include "core/trust/surface.h"

namespace kiv::cli {
namespace {

using trust::AccessRule;
using trust::Subject;

// Tests the form only; whether such a node exists is not asked. Callers lower the text first, so
// that one key has one spelling.
bool is_node_key(std::string_view text) {
  return text.size() == 64 && text::all_bytes(text, [](char c) { return text::is_hex_digit(c); });
}

// Taken from the surface table, so the refusal lists a new surface without a change here.
std::string known_surfaces() {
  std::vector<std::string_view> names;
  for (const auto& row : trust::surface::table()) names.push_back(row.name);
  return text::join(names, ", ");
}

Result<trust::Surfaces> read_surfaces(const RuleWords& words) {
  // No surfaces given and an exact "ALL" both give the empty list, in either mode.
  if (!words.surfaces || *words.surfaces == "ALL") return trust::Surfaces{};
  // Only when adding is " all " also read as ALL. On removal it stays a name, since a stored rule
  // may carry a surface spelled just so.
  if (words.check_surfaces && text::equals_ignoring_ascii_case(text::trim(*words.surfaces), "ALL"))
    return trust::Surfaces{};
  trust::Surfaces surfaces;
  for (const std::string_view piece : text::split(*words.surfaces, ",")) {
    const std::string_view name = text::trim(piece);
    // Blank pieces are dropped: "MSG, ,RC_VIEW" gives MSG and RC_VIEW.
    if (!name.empty()) surfaces.emplace_back(name);
  }
  if (!words.check_surfaces) return surfaces;
  // Input such as "," leaves no names. Passed on, the empty list would mean every surface, a far
  // wider rule than was typed, so it is refused.
  if (surfaces.empty()) {
    return fail(
        "ACCESS_NO_SURFACES: --surfaces {} names no surface. Give a comma list of surfaces, or "
        "ALL for every one; nothing was written",
        text::quote(*words.surfaces));
  }
  // The canonical form serves only as a test; the name is kept as typed, so "msg" is stored as
  // "msg".
  for (const std::string& name : surfaces) {
    if (trust::surface::canonical(name)) continue;
    return fail(
        "ACCESS_NO_SUCH_SURFACE: {} is not a control surface, so a rule on it would govern "
        "nothing. Known surfaces: {} (or ALL). Case does not matter; nothing was written",
        text::quote(name), known_surfaces());
  }
  return surfaces;
}

// If several subjects are given, the first in this order wins, endpoint, then node, then subnet,
// and the others are not looked at.
Result<Subject> read_subject(const RuleWords& words) {
  if (words.sender_endpoint) return Subject::sender_endpoint(*words.sender_endpoint);
  if (words.node) {
    // Lowered so that the stored key matches others by plain comparison. "self" and labels are
    // refused here, as they are not keys.
    const std::string node = text::ascii_lower(*words.node);
    if (!is_node_key(node)) {
      return fail(
          "ACCESS_BAD_NODE: {} does not name a node. Use its 64-hex pubkey, `self` for this node, "
          "or a node name from `kiv subnet status --nodes`.",
          text::quote(node));
    }
    return Subject::node(node);
  }
  if (words.subnet) return Subject::subnet_wildcard(*words.subnet);
  return fail(
      "ACCESS_NO_SUBJECT: name who the rule is about — --endpoint <id>, --node <hex>, or --any-of "
      "<subnet>");
}

// Surfaces are checked before the id, so "alpha@lab" on WEB is refused for the surface. An empty
// list skips the loop: a rule on every surface is allowed about an endpoint.
Result<> check_sender_subject(const std::string& id, const trust::Surfaces& surfaces) {
  for (const std::string& name : surfaces) {
    if (trust::surface::is_attributable(name)) continue;
    return fail(
        "ACCESS_DEAD_SUBJECT: {} carries no proven sender, so a rule about endpoint {} could never "
        "match on it. Rule about that machine instead (--node <hex>), or drop {} from --surfaces",
        name, id, name);
  }
  if (const auto halves = text::split_once(id, "@")) {
    return fail(
        "ACCESS_COMPOSITE_SUBJECT: {} names an endpoint AND a node, so it could never match a "
        "proven sender id. Rule about the endpoint (--endpoint {}) or about that machine (--node "
        "{}) — the `<id>@<node>` form you see rendered is a display label, not a subject.",
        text::quote(id), halves->before, halves->after);
  }
  return {};
}

// The words are matched exactly, so "User" is refused. No origin means that the rule holds for
// humans and agents alike.
Result<trust::OriginQualifier> read_origin(const std::optional<std::string>& origin) {
  using enum trust::OriginQualifier;
  if (!origin) return any;
  if (*origin == "user") return user;
  if (*origin == "agent") return agent;
  return fail("ACCESS_BAD_ORIGIN: {} — use `user` or `agent`", text::quote(*origin));
}

}  // namespace

Result<std::string> resolve_node_spelling(const Home& home, std::string_view spelling) {
  // Naming a node never gives this one a key.
  const std::optional<std::string> own =
      trust::local_node_hex(home).transform([](const NodeId& node) { return node.str(); });
  const trust::NodeLabels labels = trust::node_label_map(home);
  const std::string_view trimmed = text::trim(spelling);
  const std::string lowered = text::to_lower(trimmed);

  // Tested before the labels, so a machine labelled "self" can't be reached by that label, only by
  // its key.
  if (lowered == "self") {
    if (own && !own->empty()) return *own;
    return fail(
        "ACCESS_NO_NODE_IDENTITY: this node has no identity yet, so `--node self` names nothing to "
        "write a rule about. Give it one with `kiv subnet create <name>` or `kiv subnet join`, "
        "then re-run this command.");
  }
  // A full key is taken as it is, known to this machine or not, which lets a rule be written about
  // a node not met yet.
  if (is_node_key(lowered)) return lowered;

  std::vector<std::string> candidates;
  for (const auto& [node, label] : labels) {
    if (text::to_lower(text::trim(label)) == lowered) candidates.push_back(text::ascii_lower(node));
  }
  // Sorting comes first because unique drops only neighbouring repeats. Without this step one node
  // listed twice would look ambiguous; it also gives the refusal a steady order of keys.
  std::ranges::sort(candidates);
  candidates.erase(std::ranges::unique(candidates).begin(), candidates.end());
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) {
    return fail(
        "ACCESS_UNKNOWN_NODE: {} is not a node this machine knows. Name the subject as a 64-hex "
        "pubkey, as `self` for this node, or as a node name from `kiv subnet status --nodes`.",
        text::quote(trimmed));
  }
  return fail(
      "ACCESS_AMBIGUOUS_NODE: {} names {} nodes on this machine, so it cannot say which one the "
      "rule is about. Name the subject by its 64-hex pubkey instead: {}",
      text::quote(trimmed), candidates.size(), text::join(candidates, ", "));
}

// The order decides which refusal is seen when several apply: an origin with no subject reports
// the subject. The sender check comes after the surfaces because it reads them.
Result<AccessRule> build_access_rule(const RuleWords& words) {
  AccessRule rule{.subject = KIV_TRY(read_subject(words))};
  rule.surfaces = KIV_TRY(read_surfaces(words));
  if (rule.subject.kind == Subject::Kind::sender_endpoint)
    KIV_TRY(check_sender_subject(rule.subject.value, rule.surfaces));
  rule.origin = KIV_TRY(read_origin(words.origin));
  rule.decision = words.deny ? trust::RuleDecision::deny : trust::RuleDecision::allow;
  return rule;
}

std::string describe_rule(const AccessRule& rule) {
  std::string subject;
  switch (rule.subject.kind) {
    case Subject::Kind::sender_endpoint: subject = "endpoint " + rule.subject.value; break;
    case Subject::Kind::node: subject = "every endpoint on machine " + rule.subject.value; break;
    case Subject::Kind::subnet_wildcard:
      subject = "any member of subnet " + rule.subject.value;
      break;
  }
  // An origin of any leaves this empty, so the sentence has no qualifier.
  std::string_view origin;
  if (rule.origin == trust::OriginQualifier::user) origin = " (human callers only)";
  if (rule.origin == trust::OriginQualifier::agent) origin = " (agent callers only)";
  // A deny about endpoint alpha for agents on every surface reads "endpoint alpha (agent callers
  // only) may NOT reach every surface".
  return fmt::format("{}{} {} {}", subject, origin, rule.allows() ? "may reach" : "may NOT reach",
                     rule.surfaces.empty() ? "every surface" : text::join(rule.surfaces, ", "));
}

}  // namespace kiv::cli
