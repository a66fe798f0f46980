/*
 * Tells which surfaces a rule covers and when two rules are the same, prints the command that
 * removes a rule, and describes how rules are kept in JSON. The shape_of functions each return a
 * description that is built on the first call and then shared. A subject passes through a variant
 * of small stored types, because the member that holds its value is named after its kind.
 */
#include "core/trust/access_rule.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "base/json/shape.h"
#include "base/text/ascii.h"
#include "base/text/escape.h"
#include "base/text/split.h"
#include "core/protocol/ids.h"

namespace kiv::trust {
namespace {

using Kind = Subject::Kind;

// In the file each kind of subject has its own name for the value.
template <Kind kind>
struct Stored {
  // The kind is part of the type, so only the value is held, and the variant's alternative alone
  // tells the kinds apart.
  Subject subject() const { return {kind, value}; }

  std::string value;
};

using StoredSubject =
    std::variant<Stored<Kind::sender_endpoint>, Stored<Kind::node>, Stored<Kind::subnet_wildcard>>;

// The tag is what "kind" must say, and the member is then required beside it: a subject of kind
// "node" that has an "id" but no "node" is rejected.
template <Kind kind>
auto stored_as(std::string_view tag, std::string_view member) {
  return json::when<Stored<kind>>(tag, {json::required(member, &Stored<kind>::value)});
}

const json::Tagged<StoredSubject>& shape_of(json::For<StoredSubject>) {
  static const json::Tagged<StoredSubject> shape{
      "kind",
      {
          stored_as<Kind::sender_endpoint>("sender-endpoint", "id"),
          stored_as<Kind::node>("node", "node"),
          stored_as<Kind::subnet_wildcard>("subnet-wildcard", "subnet"),
      }};
  return shape;
}

// The alternative chosen here decides the tag that is written. A new kind needs a case here and in
// subject_flag, an alternative in StoredSubject and a line in its shape.
StoredSubject to_stored(const Subject& subject) {
  switch (subject.kind) {
    case Kind::sender_endpoint: return Stored<Kind::sender_endpoint>{subject.value};
    case Kind::node: return Stored<Kind::node>{subject.value};
    case Kind::subnet_wildcard: return Stored<Kind::subnet_wildcard>{subject.value};
  }
  // Reaching this is undefined behaviour, so a subject's kind must be one of the three above.
  std::unreachable();
}

std::string_view subject_flag(Kind kind) {
  switch (kind) {
    case Kind::sender_endpoint: return "--endpoint";
    case Kind::node: return "--node";
    case Kind::subnet_wildcard: return "--any-of";
  }
  std::unreachable();
}

// A rule may hold what a peer sent, and the line is made to be pasted into a shell.
std::string shell_word(std::string_view word) {
  // A valid endpoint id goes in as it is. Anything else is quoted, so "x; id" stays a single
  // argument.
  return protocol::validate_endpoint_id(word) ? std::string(word) : text::shell_quote(word);
}

}  // namespace

bool AccessRule::covers(std::string_view surface) const {
  // An empty list means every surface, not none.
  return surfaces.empty() || std::ranges::any_of(surfaces, [&](const std::string& listed) {
           return text::equals_ignoring_ascii_case(listed, surface);
         });
}

bool AccessRule::same_tuple(const AccessRule& other) const {
  const auto as_set = [](const Surfaces& list) {
    // Order and repeats do not count, so "WAKE, MSG, MSG" equals "MSG, WAKE". The sets only view
    // the strings of the two rules, which outlive the comparison.
    return std::set<std::string_view>(list.begin(), list.end());
  };
  // Decision and provenance are left out on purpose of the comparison: a denial thus meets the
  // allowance it reverses, and apply_mutation can replace one with the other.
  return subject == other.subject && origin == other.origin &&
         as_set(surfaces) == as_set(other.surfaces);
}

std::string remove_command(std::optional<std::string_view> endpoint, const AccessRule& rule) {
  std::string line =
      endpoint ? "kiv endpoint access remove " + shell_word(*endpoint) : "kiv node access remove";
  // The command must name the rule's exact tuple, or the removal would not find it. An empty list
  // is written as ALL, and a longer one is joined before quoting so that it stays one argument.
  line += fmt::format(" --surfaces {} {} {}",
                      rule.surfaces.empty() ? "ALL" : shell_word(text::join(rule.surfaces, ",")),
                      subject_flag(rule.subject.kind), shell_word(rule.subject.value));
  // Without the flag the origin is any, so only a narrower one has to be named.
  if (rule.origin != OriginQualifier::any) {
    line += fmt::format(" --origin {}", json::name_of(rule.origin));
  }
  return line;
}

const json::Form<Subject>& shape_of(json::For<Subject>) {
  // The first function serves writing and the second reading. Every stored alternative gives a
  // subject, so reading cannot fail at this step.
  static const json::Via<Subject, StoredSubject> shape{
      to_stored, [](StoredSubject stored) -> Result<Subject> {
        return std::visit([](const auto& held) { return held.subject(); }, stored);
      }};
  return shape;
}

const json::Names<OriginQualifier>& shape_of(json::For<OriginQualifier>) {
  using enum OriginQualifier;
  static const json::Names<OriginQualifier> names{{any, "any"}, {user, "user"}, {agent, "agent"}};
  return names;
}

const json::Names<Provenance>& shape_of(json::For<Provenance>) {
  using enum Provenance;
  static const json::Names<Provenance> names{
      {manual, "manual"}, {knock_approve, "knock-approve"}, {code_redeem, "code-redeem"}};
  return names;
}

const json::Names<RuleDecision>& shape_of(json::For<RuleDecision>) {
  using enum RuleDecision;
  static const json::Names<RuleDecision> names{{allow, "allow"}, {deny, "deny"}};
  return names;
}

const json::Shape<AccessRule>& shape_of(json::For<AccessRule>) {
  // Members are written in this order. The omittable ones are left out at their defaults, but a
  // rule without a subject or a decision is refused, never filled in.
  static const json::Shape<AccessRule> shape{
      json::required("subject", &AccessRule::subject),
      json::omittable("surfaces", &AccessRule::surfaces),
      json::omittable("origin", &AccessRule::origin),
      json::omittable("provenance", &AccessRule::provenance),
      json::required("decision", &AccessRule::decision),
  };
  return shape;
}

}  // namespace kiv::trust
