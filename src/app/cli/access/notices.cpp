/*
 * Works out, from the stores, whether a subject that a rule lets in still can't find or use what
 * it was given, and words the notice for it. The fork check loads the roster and the subnet list
 * from the home, asks the access store for a discover decision per machine, and returns a gap only
 * when at least one is refused. The engine-room check is pure: it sorts the rule, the whitelist
 * and the posture into one case. Decisions come from the access store as passed in, so the answer
 * describes the state that store holds.
 */
#include "app/cli/access/notices.h"

#include <algorithm>

#include "base/text/split.h"
#include "core/peer/node_names.h"
#include "core/trust/surface.h"

namespace kiv::cli {
namespace {

using trust::Subject;

// Walks the subnet store, not the roster, so a roster entry for a subnet that is absent from the
// subnet store adds nothing to the decision.
std::vector<std::string> member_subnets(std::string_view node, const trust::RosterStore& roster,
                                        const trust::SubnetStore& subnets) {
  std::vector<std::string> names;
  for (const auto& subnet : subnets.subnets) {
    if (roster.is_member(subnet.name, node)) names.push_back(subnet.name.str());
  }
  return names;
}

// Gives each key once, in roster order, leaving out tombstoned ones. Two entries for one key in
// the same subnet therefore count as one member, which keeps the totals in the notice right.
std::vector<std::string> live_members(const trust::RosterStore& roster, std::string_view subnet) {
  std::vector<std::string> members;
  for (const auto& entry : roster.members) {
    if (entry.subnet != subnet || roster.is_tombstoned(subnet, entry.pubkey_hex)) continue;
    if (std::ranges::find(members, entry.pubkey_hex) == members.end())
      members.push_back(entry.pubkey_hex);
  }
  return members;
}

// Whether the node may find the endpoint.
bool node_sees_endpoint_with(const trust::AccessStore& store, std::string_view endpoint,
                             std::string_view node, const trust::RosterStore& roster,
                             const trust::SubnetStore& subnets) {
  // The question is put for an agent caller, so the answer does not speak for human callers.
  return store
      .decide({.target = endpoint,
               .surface = trust::surface::discover,
               .sender_node = node,
               .sender_subnets = member_subnets(node, roster, subnets),
               .from_agent = true})
      .allowed;
}

}  // namespace

bool node_still_sees_endpoint(const Home& home, const trust::AccessStore& store,
                              std::string_view endpoint, std::string_view node) {
  // Both stores are read again on every call; a caller with many nodes to ask about should load
  // them once, as fork_without_discover does.
  return node_sees_endpoint_with(store, endpoint, node, trust::RosterStore::load(home),
                                 trust::SubnetStore::load(home));
}

std::optional<ForkDiscoverGap> fork_without_discover(const Home& home,
                                                     const trust::AccessStore& store,
                                                     std::string_view endpoint,
                                                     const trust::AccessRule& rule) {
  // An empty surface list stands for every surface, discover included, so such a rule leaves no
  // gap. A rule on FORK alone goes on to the checks below; one on FORK and DISCOVER stops here.
  if (!rule.allows() || rule.surfaces.empty() || !rule.covers(trust::surface::fork) ||
      rule.covers(trust::surface::discover))
    return std::nullopt;
  // The discover question below is asked about a machine, and a rule about a sender endpoint names
  // none.
  if (rule.subject.kind == Subject::Kind::sender_endpoint) return std::nullopt;

  // Loaded once, so that all members of a subnet are judged against the same roster and subnet
  // list.
  const auto roster = trust::RosterStore::load(home);
  const auto subnets = trust::SubnetStore::load(home);
  const auto sees = [&](std::string_view node) {
    return node_sees_endpoint_with(store, endpoint, node, roster, subnets);
  };
  if (rule.subject.kind == Subject::Kind::node) {
    if (sees(rule.subject.value)) return std::nullopt;
    return BlindMachine{rule.subject.value};
  }
  // With endpoints and nodes dealt with, the subject left is a subnet wildcard, whose value is the
  // subnet's name.
  const std::vector<std::string> members = live_members(roster, rule.subject.value);
  // The total is taken over live members, refused or not: with three live members and one refused,
  // the notice reads "1 of the 3".
  BlindMembers gap{.subnet = rule.subject.value, .members = members.size()};
  for (const std::string& node : members) {
    if (!sees(node)) gap.blind.push_back(node);
  }
  // A subnet with no live members also ends here, since nobody in it was refused.
  if (gap.blind.empty()) return std::nullopt;
  return gap;
}

std::string fork_without_discover_line(const ForkDiscoverGap& gap, std::string_view endpoint) {
  std::string who;
  if (const auto* machine = std::get_if<BlindMachine>(&gap)) {
    who = "machine " + peer::node_label_display(machine->node);
  } else {
    const auto& members = std::get<BlindMembers>(gap);
    std::vector<std::string> shorts;
    for (const std::string& node : members.blind) shorts.push_back(peer::node_label_display(node));
    who = fmt::format("{} of the {} {} member(s) this node can see ({})", members.blind.size(),
                      members.members, members.subnet, text::join(shorts, ", "));
  }
  return fmt::format(
      "FORK_WITHOUT_DISCOVER: the rule is written and stands — but forking takes TWO surfaces, "
      "and {} is refused DISCOVER on {}, so it cannot resolve the endpoint it may now fork and "
      "the attempt fails as an unresolvable subject. Grant the pair (`--surfaces FORK,DISCOVER`) "
      "or lift the DISCOVER deny that names it.",
      who, endpoint);
}

// The order of the tests sets which reason is given when several hold. An empty whitelist on an
// offline engine room gives EmptyWhitelist; PostureWithholds is given only when the whitelist
// raised no objection.
std::optional<ErDiscoverConjunction> classify_er_discover_conjunction(
    const trust::AccessRule& rule, const std::vector<std::string>& advertised, bool offline) {
  if (!rule.allows() || !rule.covers(trust::surface::discover)) return std::nullopt;
  if (advertised.empty()) return EmptyWhitelist{};
  // Only a node subject is looked up in the whitelist, by exact text, so both sides must spell the
  // key in the same case. Subnet and endpoint subjects pass on to the posture test.
  if (rule.subject.kind == Subject::Kind::node &&
      std::ranges::find(advertised, rule.subject.value) == advertised.end())
    return NotNamed{rule.subject.value};
  if (offline) return PostureWithholds{};
  return std::nullopt;
}

// The posture is passed beside the answer because the line states it in each case, and an answer
// about the whitelist does not carry it.
std::string er_discover_conjunction_notice(const ErDiscoverConjunction& answer, bool offline) {
  std::string clause;
  if (std::holds_alternative<EmptyWhitelist>(answer)) {
    clause = "that whitelist names NOBODY, so this grant discloses the engine room to no one";
  } else if (const auto* missing = std::get_if<NotNamed>(&answer)) {
    clause = fmt::format(
        "that whitelist does not name {}, so this grant discloses the engine room to no one it "
        "admits",
        missing->node);
  } else {
    clause = "the whitelist would disclose, and the posture withholds ahead of it";
  }
  return fmt::format(
      "ER_DISCOVER_CONJUNCTION: the rule landed and is in force, but being told the engine room "
      "EXISTS takes two things: this access rule AND the engine room's own advertisement "
      "whitelist, which is checked first. Right now {}. The whitelist is the engine room's own "
      "record, edited from its seat — not by this verb, which governs rules and must not write "
      "that authority. Engine-room posture: {} (posture withholds ahead of the whitelist, so a "
      "whitelisted viewer is still not told while it is offline).",
      clause,
      offline ? "offline (no controller is at the controls)"
              : "online (a controller is at the controls)");
}

std::string discover_unchanged_line(std::string_view endpoint) {
  // The endpoint appears twice in the text, hence the numbered placeholder; a plain one would need
  // a second argument.
  return fmt::format(
      "ACCESS_DISCOVER_UNCHANGED:{0} is still findable — being findable is on by default and a "
      "restricted posture no longer withholds it. Deny it by name for one subject (`kiv endpoint "
      "access deny {0} --surfaces DISCOVER --node <hex>`, which closes it to that subject alone), "
      "or close it for this whole node from the engine room (`kiv api access-node-surface-mode "
      "DISCOVER closed <id>`).",
      endpoint);
}

}  // namespace kiv::cli
