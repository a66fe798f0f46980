// What the access store says of a request, and of an endpoint.
#include <algorithm>
#include <utility>

#include "core/trust/access_store.h"

namespace kiv::trust {
namespace {

bool is_in_subnet(const AccessQuery& query, std::string_view subnet) {
  return std::ranges::find(query.sender_subnets, subnet) != query.sender_subnets.end();
}

bool is_about_sender(const Subject& subject, const AccessQuery& query) {
  switch (subject.kind) {
    case Subject::Kind::sender_endpoint: return query.sender_endpoint == subject.value;
    case Subject::Kind::node: return query.sender_node == subject.value;
    case Subject::Kind::subnet_wildcard: return is_in_subnet(query, subject.value);
  }
  // A new kind of subject needs its own case above, since reaching this point is undefined
  // behaviour.
  std::unreachable();
}

bool matches(const AccessRule& rule, const AccessQuery& query) {
  // A query comes from either an agent or a user; a rule marked `any` matches both.
  const auto origin = query.from_agent ? OriginQualifier::agent : OriginQualifier::user;
  return (rule.origin == OriginQualifier::any || rule.origin == origin) &&
         rule.covers(query.surface) && is_about_sender(rule.subject, query);
}

const AccessRule* deciding_rule(const std::vector<AccessRule>& rules, const AccessQuery& query) {
  const AccessRule* best = nullptr;
  for (const AccessRule& rule : rules) {
    // The order of the values in Subject::Kind is the precedence: the lowest matching kind wins,
    // wherever its rule stands in the list. Between two rules of the same kind the earlier one is
    // kept, whether it allows or denies.
    if (matches(rule, query) && (!best || rule.subject.kind < best->subject.kind)) best = &rule;
  }
  return best;
}

// The tiers below the rules. `counts` picks the captured subnets that have a say.
AccessDecision decide_by_modes(const AccessStore& store, std::string_view endpoint,
                               std::string_view surface, auto counts) {
  // A blanket that was met and gave no answer is one that does not reach the surface.
  bool met_blanket = false;
  // Asks one set of modes for its answer and notes on the way whether it had a blanket. The note
  // affects only the tier named at the end, not the outcome.
  const auto ask = [&](const Modes& modes) {
    met_blanket |= modes.all.has_value();
    return modes.governing(surface);
  };

  if (const EndpointAcl* acl = store.lookup(endpoint)) {
    if (const auto mode = ask(acl->modes)) return {MatchedTier::endpoint_mode, mode == Mode::open};
  }
  if (const auto mode = ask(store.node.modes)) return {MatchedTier::node_mode, mode == Mode::open};

  bool opened = false;
  for (const CapturedSubnetModes& captured : store.captured_subnets) {
    if (!counts(captured.subnet)) continue;
    const std::optional<Mode> mode = ask(captured.modes);
    // One closed subnet outweighs any number of open ones, so with one open and one closed the
    // answer is no in either order. That is why an open one is only remembered until the loop
    // ends.
    if (mode == Mode::closed) return {MatchedTier::captured_subnet_mode, false};
    opened |= mode == Mode::open;
  }
  if (opened) return {MatchedTier::captured_subnet_mode, true};
  return {met_blanket ? MatchedTier::surface_default_open : MatchedTier::implicit_open, true};
}

// Looks at neither subject nor origin, nor at whether a deny rule would win: one allowing rule
// that covers the surface is enough.
bool allows_anyone(const std::vector<AccessRule>& rules, std::string_view surface) {
  return std::ranges::any_of(
      rules, [&](const AccessRule& rule) { return rule.allows() && rule.covers(surface); });
}

}  // namespace

std::string_view tier_name(MatchedTier tier) {
  switch (tier) {
    case MatchedTier::endpoint_rule: return "EndpointRule";
    case MatchedTier::node_scope_rule: return "NodeScopeRule";
    case MatchedTier::endpoint_mode: return "EndpointMode";
    case MatchedTier::node_mode: return "NodeMode";
    case MatchedTier::captured_subnet_mode: return "CapturedSubnetMode";
    case MatchedTier::surface_default_open: return "SurfaceDefaultOpen";
    case MatchedTier::implicit_open: return "ImplicitOpen";
  }
  std::unreachable();
}

// The first tier with an answer decides. A rule on the endpoint beats any node-wide rule, even a
// more specific one: an endpoint rule allowing a subnet wins over a node rule denying one of its
// senders by endpoint.
AccessDecision AccessStore::decide(const AccessQuery& query) const {
  if (const EndpointAcl* acl = lookup(query.target)) {
    if (const AccessRule* rule = deciding_rule(acl->rules, query)) {
      return {MatchedTier::endpoint_rule, rule->allows(), rule->subject};
    }
  }
  if (const AccessRule* rule = deciding_rule(node.rules, query)) {
    return {MatchedTier::node_scope_rule, rule->allows(), rule->subject};
  }
  // Standing between the rules and the modes, this lets a local sender past every closed mode, but
  // not past a rule that denies it.
  if (query.local_sender) return {MatchedTier::implicit_open, true};
  return decide_by_modes(*this, query.target, query.surface,
                         [&](std::string_view subnet) { return is_in_subnet(query, subnet); });
}

Mode AccessStore::effective_posture(std::string_view endpoint, std::string_view surface) const {
  // No sender is involved here, so every captured subnet counts. If neither the endpoint nor the
  // node has a mode for the surface, a single closed subnet makes the posture closed.
  const auto every_subnet = [](std::string_view) { return true; };
  const bool is_open = decide_by_modes(*this, endpoint, surface, every_subnet).allowed;
  return is_open ? Mode::open : Mode::closed;
}

bool AccessStore::may_grant_node_subject(std::string_view endpoint,
                                         std::string_view surface) const {
  // An explicit setting decides. Without one, an endpoint may grant only while it is open for the
  // surface, so closing it also ends its say.
  return endpoints_can_grant_nodes.value_or(effective_posture(endpoint, surface) == Mode::open);
}

bool AccessStore::is_locked(std::string_view endpoint) const {
  const EndpointAcl* acl = lookup(endpoint);
  const auto has_way_in = [&](std::string_view surface) {
    return effective_posture(endpoint, surface) == Mode::open ||
           (acl && allows_anyone(acl->rules, surface)) || allows_anyone(node.rules, surface);
  };
  // Surfaces that are on by default are passed over, and each of the others must have no way in.
  // An endpoint closed by its mode is therefore not locked while an allowing rule covers one of
  // them.
  return std::ranges::all_of(surface::table(), [&](const surface::Row& row) {
    return row.default_on || !has_way_in(row.name);
  });
}

}  // namespace kiv::trust
