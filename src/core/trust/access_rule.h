// One access rule: allow or deny a subject on some surfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "core/trust/surface.h"

namespace kiv::trust {

// Whom a rule is about. The value is compared byte for byte and is not checked.
struct Subject {
  // In the order of precedence.
  enum class Kind {
    sender_endpoint,  // An endpoint id.
    node,             // A node's key.
    subnet_wildcard,  // A subnet's name, standing for all its members.
  };

  Kind kind = Kind::sender_endpoint;
  std::string value;

  static Subject sender_endpoint(std::string_view id) {
    return {Kind::sender_endpoint, std::string(id)};
  }
  static Subject node(std::string_view key) { return {Kind::node, std::string(key)}; }
  static Subject subnet_wildcard(std::string_view subnet) {
    return {Kind::subnet_wildcard, std::string(subnet)};
  }

  bool operator==(const Subject&) const = default;
};

// A request that does not say it comes from a user comes from an agent.
enum class OriginQualifier { any, user, agent };
enum class Provenance { manual, knock_approve, code_redeem };
enum class RuleDecision { allow, deny };

struct AccessRule {
  Subject subject;
  Surfaces surfaces;  // None means every one.
  OriginQualifier origin = OriginQualifier::any;
  Provenance provenance = Provenance::manual;
  RuleDecision decision = RuleDecision::allow;

  bool allows() const { return decision == RuleDecision::allow; }
  bool covers(std::string_view surface) const;
  // What identifies a rule in its list: the subject, the origin and the set of surfaces.
  bool same_tuple(const AccessRule& other) const;

  bool operator==(const AccessRule&) const = default;
};

// The command line that removes the rule from an endpoint's list or, with none, from the node's.
std::string remove_command(std::optional<std::string_view> endpoint, const AccessRule& rule);

const json::Form<Subject>& shape_of(json::For<Subject>);
const json::Names<OriginQualifier>& shape_of(json::For<OriginQualifier>);
const json::Names<Provenance>& shape_of(json::For<Provenance>);
const json::Names<RuleDecision>& shape_of(json::For<RuleDecision>);
const json::Shape<AccessRule>& shape_of(json::For<AccessRule>);

}  // namespace kiv::trust
