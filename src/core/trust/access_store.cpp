/*
 * Looks up and edits the in-memory policy, turns the entries of older files into rules, reports
 * retired surfaces that are still named, and describes how each part maps to JSON. Endpoints and
 * captured subnets are vectors of rows found by name, and a row is added only after a search finds
 * none. Pointers and references handed out lead into those vectors, so adding a row can leave them
 * dangling.
 */
#include "core/trust/access_store.h"

#include <algorithm>
#include <utility>

#include "base/json/shape.h"
#include "core/trust/find_row.h"

namespace kiv::trust {
namespace {

// The predicate keeps a view, not a copy, so it must be used up while the caller's name still
// exists.
auto of_subnet(std::string_view subnet) {
  return [subnet](const CapturedSubnetModes& captured) { return captured.subnet == subnet; };
}

// Those of each endpoint, then the node's.
std::vector<const AccessRule*> every_rule(const AccessStore& store) {
  std::vector<const AccessRule*> rules;
  for (const EndpointAcl& acl : store.endpoints) {
    for (const AccessRule& rule : acl.rules) rules.push_back(&rule);
  }
  for (const AccessRule& rule : store.node.rules) rules.push_back(&rule);
  return rules;
}

// A rule with no surfaces applies to every one but names none, so it is skipped; otherwise one
// blanket rule would raise a notice for each retired surface.
bool names_surface(const AccessStore& store, std::string_view surface) {
  const auto in_rule = [&](const AccessRule* rule) {
    return !rule->surfaces.empty() && rule->covers(surface);
  };
  const auto in_modes = [&](const auto& scope) { return scope.modes.named(surface).has_value(); };
  return std::ranges::any_of(every_rule(store), in_rule) ||
         std::ranges::any_of(store.endpoints, in_modes) || in_modes(store.node) ||
         std::ranges::any_of(store.captured_subnets, in_modes);
}

}  // namespace

void AccessStore::migrate() {
  // Emptying `entries` before the loop makes a second call find nothing to convert.
  for (const AccessEntry& entry : std::exchange(entries, {})) {
    EndpointAcl& acl = endpoint_mut(entry.endpoint);
    for (const std::string& key : entry.nodes) {
      const Subject subject = Subject::node(key);
      // Just an allowing rule counts as already there, so a node listed twice gets one rule, while
      // a rule that denies it does not prevent the new one.
      const auto admits = [&](const AccessRule& rule) {
        return rule.subject == subject && rule.allows();
      };
      if (std::ranges::none_of(acl.rules, admits)) acl.rules.push_back({.subject = subject});
    }
    // Allow rules alone shut nobody out, so the blanket mode is closed as well, even for an entry
    // that lists no nodes.
    acl.modes.all = Mode::closed;
  }
  version = current_version;
}

const EndpointAcl* AccessStore::lookup(std::string_view endpoint) const {
  return find_row(endpoints, [&](const EndpointAcl& acl) { return acl.endpoint == endpoint; });
}

EndpointAcl* AccessStore::lookup(std::string_view endpoint) {
  // `std::as_const` picks the const overload; without it this function would call itself forever.
  // The cast is sound because the store is not const here.
  return const_cast<EndpointAcl*>(std::as_const(*this).lookup(endpoint));
}

EndpointAcl& AccessStore::endpoint_mut(std::string_view endpoint) {
  if (EndpointAcl* acl = lookup(endpoint)) return *acl;
  return endpoints.emplace_back(EndpointAcl{.endpoint = std::string(endpoint)});
}

std::vector<std::string> AccessStore::sender_endpoint_rule_ids() const {
  std::vector<std::string> ids;
  for (const AccessRule* rule : every_rule(*this)) {
    if (rule->subject.kind == Subject::Kind::sender_endpoint) ids.push_back(rule->subject.value);
  }
  return ids;
}

std::optional<Mode> AccessStore::captured_subnet_mode(std::string_view subnet) const {
  const CapturedSubnetModes* captured = find_row(captured_subnets, of_subnet(subnet));
  // An unknown subnet and a known one without a blanket mode both give none.
  return captured ? captured->modes.all : std::nullopt;
}

void AccessStore::capture_subnet_mode(std::string_view subnet, Mode mode) {
  if (CapturedSubnetModes* captured = find_row(captured_subnets, of_subnet(subnet))) {
    // Modes set for single surfaces in this row stay as they are.
    captured->modes.all = mode;
  } else {
    captured_subnets.push_back({.subnet = std::string(subnet), .modes = {.all = mode}});
  }
}

std::vector<std::string> retired_surface_notices(const AccessStore& store) {
  std::vector<std::string> notices;
  for (const surface::Retired& retired : surface::retired()) {
    if (!names_surface(store, retired.name)) continue;
    notices.push_back(fmt::format(
        "ACCESS_SURFACE_RETIRED {} — a stored rule or mode entry names this surface, which no "
        "longer exists: {}. The entry is KEPT and governs nothing (a retired id is legal exactly "
        "as an unminted one is). Remove it when you are ready (`kiv endpoint access remove ...`).",
        retired.name, retired.notice));
  }
  return notices;
}

const json::Shape<NodeAcl>& shape_of(json::For<NodeAcl>) {
  static const json::Shape<NodeAcl> shape{
      json::omittable("rules", &NodeAcl::rules),
      json::omittable("modes", &NodeAcl::modes),
  };
  return shape;
}

const json::Shape<EndpointAcl>& shape_of(json::For<EndpointAcl>) {
  static const json::Shape<EndpointAcl> shape{
      json::required("endpoint", &EndpointAcl::endpoint),
      json::omittable("rules", &EndpointAcl::rules),
      json::omittable("modes", &EndpointAcl::modes),
  };
  return shape;
}

const json::Shape<CapturedSubnetModes>& shape_of(json::For<CapturedSubnetModes>) {
  static const json::Shape<CapturedSubnetModes> shape{
      json::required("subnet", &CapturedSubnetModes::subnet),
      json::omittable("modes", &CapturedSubnetModes::modes),
  };
  return shape;
}

const json::Shape<AccessEntry>& shape_of(json::For<AccessEntry>) {
  static const json::Shape<AccessEntry> shape{
      json::required("endpoint", &AccessEntry::endpoint),
      json::defaulted("nodes", &AccessEntry::nodes),
  };
  return shape;
}

const json::Shape<AccessStore>& shape_of(json::For<AccessStore>) {
  // `origin` and `degraded` are not listed, so they stay out of the file; `entries` is, so that
  // older files can be read and then migrated.
  static const json::Shape<AccessStore> shape{
      json::defaulted("version", &AccessStore::version),
      json::omittable("endpoints", &AccessStore::endpoints),
      json::omittable("node", &AccessStore::node),
      json::omittable("captured_subnets", &AccessStore::captured_subnets),
      json::omittable("entries", &AccessStore::entries),
      json::optional("endpoints_can_grant_nodes", &AccessStore::endpoints_can_grant_nodes),
  };
  return shape;
}

}  // namespace kiv::trust
