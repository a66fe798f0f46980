// Changes to the rules of the access store, and who may make them.
#include <algorithm>
#include <utility>

#include "base/json/names.h"
#include "core/trust/access_store.h"
#include "core/trust/find_row.h"

namespace kiv::trust {
namespace {

// An endpoint without an entry comes as null and holds no denial.
bool holds_denial_of(const EndpointAcl* acl, const AccessRule& tuple) {
  return acl && std::ranges::any_of(acl->rules, [&](const AccessRule& rule) {
           return !rule.allows() && rule.same_tuple(tuple);
         });
}

// Lifting a denial lets the machine in just as adding an allowance does. A removal goes by the
// tuple alone, so it lifts a standing denial whatever decision it states.
bool admits_whole_node(const EndpointAcl* acl, const RuleMutation& mutation) {
  const AccessRule& rule = mutation.rule;
  // A rule for users only does not let in the node's agents, so it is not taken for admitting the
  // whole node.
  if (rule.subject.kind != Subject::Kind::node || rule.origin == OriginQualifier::user)
    return false;
  // Removing "allow n1" counts as admitting n1 if a denial with the same subject, surfaces and
  // origin stands, since that denial is what would go.
  return mutation.remove ? !rule.allows() || holds_denial_of(acl, rule) : rule.allows();
}

// A rule without surfaces covers them all. The list has to be spelled out, because the loop in
// authorize would find nothing to check in an empty one and let the grant through.
Surfaces surfaces_covered_by(const AccessRule& rule) {
  if (!rule.surfaces.empty()) return rule.surfaces;
  Surfaces every;
  for (const surface::Row& row : surface::table()) every.emplace_back(row.name);
  return every;
}

Result<void, MutationRefusal> authorize(const AccessStore& store, const RuleMutation& mutation,
                                        MutationAuthority authority) {
  using enum MutationRefusalKind;
  // The engine room passes before any other check, so neither the confirmation nor the posture
  // applies to it.
  if (authority.engine_room) return {};
  if (!mutation.endpoint) {
    return fail(node_tier_engine_room_only,
                "node-wide rules cover every endpoint on this machine and only the engine room "
                "may write them — `kiv node access ...` from the engine room, or rule about your "
                "own endpoint with `kiv endpoint access ...`");
  }
  if (!admits_whole_node(store.lookup(*mutation.endpoint), mutation)) return {};
  // Confirmation comes before posture: an unconfirmed grant gets this refusal even where the
  // posture would bar it too.
  if (!authority.admit_node) {
    return fail(node_grant_unconfirmed,
                "this grant admits every endpoint on {} — not just the one named. Re-run with "
                "--admit-node to confirm you mean that",
                mutation.rule.subject.value);
  }
  // One barred surface refuses the whole change, and the first one found is named.
  for (const std::string& surface : surfaces_covered_by(mutation.rule)) {
    if (store.may_grant_node_subject(*mutation.endpoint, surface)) continue;
    return fail(node_grant_barred,
                "this node does not let an endpoint admit a whole node on {} (posture is {}); the "
                "engine room can do it — `kiv node access ...`",
                surface, json::name_of(store.effective_posture(*mutation.endpoint, surface)));
  }
  return {};
}

// An entry that still has a mode must stay even when its last rule goes, as the mode goes on
// deciding.
void drop_empty_acls(AccessStore& store) {
  std::erase_if(store.endpoints,
                [](const EndpointAcl& acl) { return acl.rules.empty() && acl.modes.empty(); });
}

}  // namespace

Result<MutationEffect, MutationRefusal> AccessStore::apply_mutation(const RuleMutation& mutation,
                                                                    MutationAuthority authority) {
  // This must come before endpoint_mut, which adds an entry for an endpoint that has none: a
  // refused change has to leave the store as it was.
  KIV_TRY(authorize(*this, mutation, authority));
  auto& rules = mutation.endpoint ? endpoint_mut(*mutation.endpoint).rules : node.rules;
  const auto same_tuple = [&](const AccessRule& rule) { return rule.same_tuple(mutation.rule); };

  if (mutation.remove) {
    const bool removed = std::erase_if(rules, same_tuple) > 0;
    // Also clears away the empty entry that endpoint_mut may just have added. It can move or
    // destroy the list behind rules, which must not be used afterwards.
    if (mutation.endpoint) drop_empty_acls(*this);
    return removed ? MutationEffect::removed : MutationEffect::unchanged;
  }
  if (AccessRule* standing = find_row(rules, same_tuple)) {
    // Compared before the old rule is overwritten. The new rule keeps the old one's place, which
    // matters because the first of equal rules answers. Its provenance is taken over even when the
    // result is "unchanged".
    const bool reversed = standing->decision != mutation.rule.decision;
    *standing = mutation.rule;
    return reversed ? MutationEffect::replaced : MutationEffect::unchanged;
  }
  rules.push_back(mutation.rule);
  return MutationEffect::added;
}

// Goes by node and decision, not by tuple, so allowances on any surfaces and for any origin go
// together, while denials stay.
bool AccessStore::revoke(std::string_view endpoint, std::string_view node_key) {
  const auto admits_node = [subject = Subject::node(node_key)](const AccessRule& rule) {
    return rule.subject == subject && rule.allows();
  };
  EndpointAcl* acl = lookup(endpoint);
  if (!acl || std::erase_if(acl->rules, admits_node) == 0) return false;
  drop_empty_acls(*this);
  return true;
}

// A mode for a single surface is enough to count as set. Either way the endpoint ends up with a
// mode, so no empty entry is left behind.
bool AccessStore::restrict_if_unset(std::string_view endpoint) {
  Modes& modes = endpoint_mut(endpoint).modes;
  if (!modes.empty()) return false;
  modes.all = Mode::closed;
  return true;
}

// Drops the whole entry, rules as well as modes, so the endpoint falls back on what the node and
// its subnets say.
bool AccessStore::open(std::string_view endpoint) {
  const auto is_its_own = [&](const EndpointAcl& acl) { return acl.endpoint == endpoint; };
  return std::erase_if(endpoints, is_its_own) > 0;
}

}  // namespace kiv::trust
