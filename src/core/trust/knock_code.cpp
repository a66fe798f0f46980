/*
 * Turns a redeemed invite code into the access rules it earns, and maps the code's types to JSON.
 * `redemption_grant` reads the list and the authority off the code's tier and leaves the rules to
 * `split_grant`, which sorts the surfaces by whether they can be attributed to a sender. The
 * `shape_of` functions describe the stored form.
 */
#include "core/trust/knock_code.h"

#include <utility>

#include "base/json/shape.h"

namespace kiv::trust {

std::vector<AccessRule> split_grant(const Surfaces& surfaces, const Redeemer& party,
                                    Provenance provenance) {
  AccessRule for_node{.subject = Subject::node(party.node), .provenance = provenance};
  // Copied while the subject is still the node: without an endpoint it keeps that subject and is
  // narrowed to user origin instead.
  AccessRule for_sender = for_node;
  if (party.endpoint) {
    for_sender.subject = Subject::sender_endpoint(*party.endpoint);
  } else {
    for_sender.origin = OriginQualifier::user;
  }
  for (const std::string& name : surfaces) {
    (surface::is_attributable(name) ? for_sender : for_node).surfaces.push_back(name);
  }
  std::vector<AccessRule> rules;
  // WEB and MSG for amy on n1 give two rules, MSG for amy's endpoint and then WEB for n1.
  if (!for_sender.surfaces.empty()) rules.push_back(std::move(for_sender));
  // A rule without surfaces covers them all, which is meant only if none were named either.
  if (!for_node.surfaces.empty() || surfaces.empty()) rules.push_back(std::move(for_node));
  return rules;
}

RedemptionGrant redemption_grant(const KnockCode& code, const Redeemer& redeemer) {
  // The tier decides both the list and `engine_room`, while `admit_node` is passed on whatever the
  // tier.
  const bool node_tier = code.tier == TargetTier::node;
  return {.target = node_tier ? std::nullopt : std::optional(code.target),
          .rules = split_grant(code.surfaces, redeemer, Provenance::code_redeem),
          .authority = {.engine_room = node_tier, .admit_node = code.admit_node}};
}

const json::Names<CodeForm>& shape_of(json::For<CodeForm>) {
  using enum CodeForm;
  static const json::Names<CodeForm> names{{legacy, "legacy"}, {sealed, "sealed"}};
  return names;
}

const json::Shape<MonicImprint>& shape_of(json::For<MonicImprint>) {
  static const json::Shape<MonicImprint> shape{
      json::required("owner", &MonicImprint::owner),
      json::required("text", &MonicImprint::text),
  };
  return shape;
}

const json::Shape<KnockCode>& shape_of(json::For<KnockCode>) {
  // A code without one of the required fields does not load.
  static const json::Shape<KnockCode> shape{
      json::required("code", &KnockCode::code),
      json::required("target", &KnockCode::target),
      json::required("tier", &KnockCode::tier),
      json::omittable("surfaces", &KnockCode::surfaces),
      json::required("created_ms", &KnockCode::created_ms),
      json::required("expires_ms", &KnockCode::expires_ms),
      json::optional("consumed_by", &KnockCode::consumed_by),
      json::optional("monic", &KnockCode::monic),
      json::defaulted("directionality", &KnockCode::directionality),
      json::defaulted("form", &KnockCode::form),
      json::defaulted("admit_node", &KnockCode::admit_node),
  };
  return shape;
}

}  // namespace kiv::trust
