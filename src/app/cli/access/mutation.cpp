/*
 * Carries out one rule change from the words of a command and reports what it did. tuple_mutation
 * resolves the node, builds the rule, has it written, and then prints the effect, the command that
 * undoes it and any notices that fit. For an allowance on an endpoint's own chain it also replays
 * the rules as they stood before, to tell the user when the grant makes no difference. The two
 * refuse functions turn failures into messages and exit codes, and the other access verbs use them
 * too.
 */
#include "app/cli/access/mutation.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "app/cli/access/notices.h"
#include "app/cli/output.h"
#include "base/os/output.h"
#include "core/home/perch_entries.h"
#include "core/peer/node_names.h"
#include "core/peer/projection.h"
#include "core/peer/snapshots.h"
#include "core/trust/engine_room.h"
#include "core/trust/node_key.h"
#include "core/trust/roster.h"
#include "core/trust/subnet_store.h"
#include "core/trust/surface.h"

namespace kiv::cli {
namespace {

using trust::AccessRule;
using trust::MutationEffect;
using trust::Subject;

// The switch has no default and ends in std::unreachable, so a new kind of subject needs its own
// case here; falling through would be undefined behaviour.
std::string subject_text(const Subject& subject) {
  switch (subject.kind) {
    case Subject::Kind::sender_endpoint: return fmt::format("sender `{}`", subject.value);
    case Subject::Kind::node: return "machine " + peer::node_label_display(subject.value);
    case Subject::Kind::subnet_wildcard:
      return fmt::format("any member of subnet `{}`", subject.value);
  }
  std::unreachable();
}

// Looks among the local perches first and then in the registry snapshots, in the order of the
// subnet store, where the first row with the id wins.
std::optional<std::string> host_of_sender(const Home& home, std::string_view id) {
  const auto local = home::enumerate(home);
  if (std::ranges::any_of(local, [&](const home::PerchEntry& entry) { return entry.id == id; })) {
    // Returns at once for a local id. If this node's own hex is not available the result is empty,
    // and the snapshots are not asked instead.
    return trust::own_node_hex(home).transform([](const NodeId& node) { return node.str(); });
  }
  const peer::Registries registries = peer::load_registry_snapshots(home);
  for (const auto& subnet : trust::SubnetStore::load(home).subnets) {
    const auto snapshot = registries.find(subnet.name);
    if (snapshot == registries.end()) continue;
    for (const auto& row : peer::resource_projection(snapshot->second, nullptr)) {
      if (row.id == id) return row.node.str();
    }
  }
  return std::nullopt;
}

// The machines that the subject stands for, or why there are none.
std::variant<std::vector<std::string>, std::string> machines_of(const Home& home,
                                                                const Subject& subject,
                                                                const trust::RosterStore& roster) {
  std::vector<std::string> machines;
  switch (subject.kind) {
    case Subject::Kind::sender_endpoint:
      if (auto node = host_of_sender(home, subject.value)) {
        machines.push_back(*std::move(node));
        break;
      }
      // A string in the variant is the reason why there are no machines. inert_grant hands it to
      // the user as part of a sentence, so it has to read well after a colon.
      return fmt::format(
          "`{}` resolves to no machine this node knows — neither a local perch nor a row in a "
          "registry snapshot — so there was no origin to put the question to",
          subject.value);
    case Subject::Kind::node: machines.push_back(subject.value); break;
    case Subject::Kind::subnet_wildcard:
      for (const auto& entry : roster.members) {
        // A tombstoned member can still be listed in the roster. With three entries for the subnet
        // and one of them tombstoned, two machines are returned.
        if (entry.subnet == subject.value && !roster.is_tombstoned(entry.subnet, entry.pubkey_hex))
          machines.push_back(entry.pubkey_hex);
      }
      if (machines.empty()) {
        return fmt::format(
            "subnet `{}` has no members on this node's roster today, so there was no machine to "
            "put the question to",
            subject.value);
      }
      break;
  }
  // Keeps an empty list from ever being returned. With no machine to ask about, the loops of
  // inert_grant would find no refusal and wrongly report that the grant changes nothing.
  if (machines.empty())
    return std::string("no machine resolved for this subject, so there was nothing to ask");
  return machines;
}

// A rule without surfaces covers all of them, so the empty list is expanded to every row of the
// surface table.
std::vector<std::string_view> surfaces_of(const AccessRule& rule) {
  std::vector<std::string_view> surfaces(rule.surfaces.begin(), rule.surfaces.end());
  if (surfaces.empty()) {
    for (const auto& row : trust::surface::table()) surfaces.push_back(row.name);
  }
  return surfaces;
}

// Gives the values of `from_agent` to ask about: both for a rule with no origin, only true for
// `agent`, and only false for `user`.
std::vector<bool> caller_classes_of(const AccessRule& rule) {
  using enum trust::OriginQualifier;
  if (rule.origin == any) return {false, true};
  return {rule.origin == agent};
}

// A rule made by a node verb with `--for` must be undone by that verb too. The node-wide command
// is built first and its first `remove` is widened, for `bob` to `remove --for bob`. This relies
// on trust::remove_command writing that word; without it, replace would throw.
std::string undo_line(const TupleMutation& request, const AccessRule& rule) {
  if (request.node_tier && request.endpoint) {
    std::string line = trust::remove_command(std::nullopt, rule);
    const auto at = line.find("remove");
    return line.replace(at, 6, "remove --for " + *request.endpoint);
  }
  return trust::remove_command(request.endpoint, rule);
}

// A missing engine room record is treated like one that advertises to nobody, so the
// classification still runs.
void print_engine_room_notice(const Home& home, const AccessRule& rule) {
  const auto record = trust::EngineRoom::load(home);
  const std::vector<std::string> advertised =
      record ? record->advertise_to : std::vector<std::string>{};
  const bool offline = trust::posture_now(home) == trust::EngineRoomPosture::offline;
  if (const auto notice = classify_er_discover_conjunction(rule, advertised, offline))
    os::println("{}", er_discover_conjunction_notice(*notice, offline));
}

// Whether a new allowance changes any verdict today.
struct ChangesNothing {
  std::string subject;
};
// Kept apart from ChangesNothing, so that a question that could not be asked is never reported as
// an answer.
struct Unevaluated {
  std::string subject;
  std::string reason;
};
using InertGrant = std::variant<ChangesNothing, Unevaluated>;

// Puts every combination of machine, surface and caller class that the rule covers to the given
// rules. One refusal is enough to show that the grant matters, and the result is then empty. A
// rule for a subnet of two machines, with one surface and no origin, asks up to four questions,
// and only if all are allowed is it ChangesNothing.
std::optional<InertGrant> inert_grant(const Home& home, const trust::AccessStore& store,
                                      std::string_view endpoint, const AccessRule& rule) {
  const std::string subject = subject_text(rule.subject);
  const auto roster = trust::RosterStore::load(home);
  auto machines = machines_of(home, rule.subject, roster);
  if (auto* reason = std::get_if<std::string>(&machines))
    return Unevaluated{subject, std::move(*reason)};

  const auto subnets = trust::SubnetStore::load(home);
  // Only a rule about a sender endpoint names a sender. For a machine or a subnet it stays empty,
  // so the question is about the machine as such.
  std::optional<std::string_view> sender;
  if (rule.subject.kind == Subject::Kind::sender_endpoint) sender = rule.subject.value;
  for (const std::string& node : std::get<std::vector<std::string>>(machines)) {
    // Collected afresh for each machine, because a machine may belong to more subnets than the one
    // the rule names, and those memberships are part of the question.
    std::vector<std::string> member_of;
    for (const auto& record : subnets.subnets) {
      if (roster.is_member(record.name, node)) member_of.push_back(record.name.str());
    }
    for (const std::string_view surface : surfaces_of(rule)) {
      for (const bool from_agent : caller_classes_of(rule)) {
        const auto decision = store.decide({.target = endpoint,
                                            .surface = surface,
                                            .sender_node = node,
                                            .sender_subnets = member_of,
                                            .sender_endpoint = sender,
                                            .from_agent = from_agent});
        if (!decision.allowed) return std::nullopt;
      }
    }
  }
  return ChangesNothing{subject};
}

std::string inert_grant_line(const InertGrant& answer, std::string_view endpoint) {
  if (const auto* nothing = std::get_if<ChangesNothing>(&answer)) {
    return fmt::format(
        "ACCESS_GRANT_CHANGES_NOTHING:{0} — the rule is written and stands, but it changes no "
        "verdict today: {1} is ALREADY allowed on every surface it covers, because nothing in the "
        "chain refuses them and `{0}` names no posture of its own. A rule admits; it does not "
        "exclude anyone else. To make admission mean something here, close the posture first — "
        "`kiv endpoint access allow {0} <node-hex>` (the positional spelling, which restricts the "
        "endpoint as well as admitting that machine), or deny by name whoever should be refused.",
        endpoint, nothing->subject);
  }
  const auto& unknown = std::get<Unevaluated>(answer);
  return fmt::format(
      "ACCESS_GRANT_UNEVALUATED:{} — the rule is written and stands. Whether it changes any "
      "verdict was NOT determined for {}: {}. That is a named absence and not a finding of "
      "'changes nothing' — the question was never put to the chain.",
      endpoint, unknown.subject, unknown.reason);
}

}  // namespace

int refuse_degraded(const Error& degraded) {
  os::eprintln("ACCESS_DEGRADED: {}", degraded.text);
  os::eprintln("ACCESS_UNCHANGED: nothing was written");
  return 1;
}

// Only an unreadable store gets the extra line saying that nothing was written. A failed save
// leaves the switch and shares the general failure message at the end.
int refuse_access_change(const ErrorOf<trust::AccessFault>& fault) {
  switch (fault.kind) {
    case trust::AccessFault::unreadable: return refuse_degraded({.text = fault.text});
    case trust::AccessFault::refused: return failed("ACCESS_REFUSED: {}", fault.text);
    case trust::AccessFault::unsaved: break;
  }
  return failed("ACCESS_FAIL: {}", fault.text);
}

// Takes the request by value because it completes it: the node is replaced by its resolved form,
// and the surface check is set from the kind of change.
int tuple_mutation(const Home& home, TupleMutation request) {
  const std::string scope = request.endpoint.value_or("node");
  if (request.words.node) {
    const auto node = resolve_node_spelling(home, *request.words.node);
    if (!node) return failed("{}", node.error().text);
    request.words.node = *node;
  }
  // Surface names are checked when a rule is added but not when one is removed.
  request.words.check_surfaces = !request.remove;
  const auto built = build_access_rule(request.words);
  if (!built) return failed("{}", built.error().text);
  const AccessRule& rule = *built;

  const auto change =
      trust::change_rule(home, {rule, request.endpoint, request.remove},
                         {.engine_room = request.authority, .admit_node = request.admit_node});
  if (!change) return refuse_access_change(change.error());
  // Repeating a change is a success, which keeps `allow`, `deny` and `remove` usable in scripts
  // that run more than once.
  if (change->effect == MutationEffect::unchanged) {
    os::println("already the case — nothing changed");
    return 0;
  }

  const std::string_view verb = request.remove                               ? "removed"
                                : change->effect == MutationEffect::replaced ? "replaced"
                                                                             : "added";
  os::println("{} — {}", verb, describe_rule(rule));
  // The rest speaks of a rule that now stands, so a removal ends here.
  if (request.remove) return 0;
  os::println("to undo: {}", undo_line(request, rule));
  // Whether the grant changes a verdict is asked of the rules that stood before it.
  if (rule.allows() && request.endpoint && !request.node_tier) {
    if (const auto inert = inert_grant(home, change->before, *request.endpoint, rule))
      os::println("{}", inert_grant_line(*inert, scope));
  }
  if (request.endpoint) {
    if (*request.endpoint == trust::engine_room_id) print_engine_room_notice(home, rule);
    // This question is about the rules as they now stand, so it gets the store after the change,
    // where the inert check above needs the one before. It is asked for denials and for `--for`
    // rules too, but not for a node-wide rule, which has no endpoint.
    if (const auto gap = fork_without_discover(home, change->after, *request.endpoint, rule))
      os::println("{}", fork_without_discover_line(*gap, *request.endpoint));
  }
  return 0;
}

}  // namespace kiv::cli
