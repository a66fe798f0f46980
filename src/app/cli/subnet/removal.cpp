// prune and revoke.

#include <algorithm>

#include "app/cli/subnet/checks.h"
#include "app/cli/subnet/help.h"
#include "app/cli/subnet/prompts.h"
#include "app/cli/subnet/verbs.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "core/peer/node_names.h"
#include "core/trust/node_key.h"
#include "core/trust/rotation.h"
#include "service/membership/revocation.h"

namespace kiv::cli::subnet {
namespace {

using membership::RemovalPlan;
using trust::RosterStore;
using Replacements = std::map<SubnetName, trust::SubnetSeed>;

// The result serves messages only. Key text is escaped before it reaches the terminal, and the
// ellipsis marks it as cut, so it must not be stored or compared as an identity.
std::string short_form(std::string_view node) {
  return text::escape_controls(peer::key_prefix(node)) + "…";
}

// The one other node that the query names. `verb_does` is said if it names this one.
Step<std::string> resolve_node(const Home& home, const RosterStore& roster, std::string_view query,
                               std::string_view verb_does) {
  // The candidates may match by hex, prefix or label, so one query can give none, one or several.
  // Only a single match goes on. With nodes ab12 and ab9f, the prefix "ab" is refused as
  // ambiguous, while "ab1" picks the first.
  std::vector<std::string> nodes = membership::prune_candidates(roster.members, query);
  if (nodes.empty()) {
    // The failure is both the message and the exit status: callers return node.error() as it is
    // and print nothing more.
    return fail(failed("NO_MATCH:{} — no member identity matches (hex, prefix, or label)", query));
  }
  if (nodes.size() > 1) {
    // The full keys are overwritten in place by their short forms. That is harmless here, because
    // this branch ends in a failure and the list is used for nothing but the message.
    std::ranges::transform(nodes, nodes.begin(), short_form);
    return fail(failed("AMBIGUOUS:{} — several identities match: {} (use a longer prefix)", query,
                       text::join(nodes, ", ")));
  }
  // The comparison uses the resolved key and not the query, so a label or a prefix that leads to
  // this node is caught as well. It has to follow the two count checks, since front() needs a
  // non-empty list.
  if (const auto own = trust::own_node_hex(home); own && own->str() == nodes.front()) {
    return fail(
        failed("OWN_IDENTITY:{} — {}; use `kiv subnet leave` to exit a subnet", query, verb_does));
  }
  return nodes.front();
}

// Removes one node's rows on this machine only; no seed changes. The steps run from gate to roster
// to resolution, and remove_nodes is the first to alter anything, so an earlier return leaves the
// stores as they were.
int cmd_subnet_prune(const Invocation& call) {
  if (const auto status = gate_trust_change(call, "pruning a node's roster rows")) return *status;
  const Home& home = call.home();
  const std::string& query = call.text("node");
  const auto roster = RosterStore::load_checked(home);
  if (!roster) return failed("PRUNE_FAIL:{}: {}", query, roster.error());
  const auto node = resolve_node(home, *roster, query, "prune removes OTHER nodes' rows");
  if (!node) return node.error();

  // plan_removal takes a span of nodes, as revoke needs, so the single key is passed as a span of
  // length one over the resolved string. The string must outlive the call.
  const auto evicted =
      membership::remove_nodes(home, membership::plan_removal(*roster, {&*node, 1}));
  if (!evicted) return failed("PRUNE_FAIL:{}: {}", query, evicted.error());
  // The listing is taken from the roster loaded before the removal, which is a constant local
  // copy. It therefore still has the rows that name the node's subnets. A roster loaded again here
  // could no longer show what was removed.
  const auto subnets = membership::subnets_listing(*roster, *node);
  return succeeded(
      "PRUNED:{} ({} roster tombstone(s) [{}], {} registry row(s)). Note: a local tombstone is not "
      "revocation — it does not propagate or rotate the seed (the machine still holds it). Use "
      "`kiv "
      "subnet revoke` to revoke fleet-wide and rotate the seed.",
      short_form(*node), subnets.size(), text::join(subnets, ", "), *evicted);
}

// A query that names no other node is reported and passed over.
std::vector<std::string> resolve_revokees(const Invocation& call, const RosterStore& roster) {
  // Keeps the order of the queries and holds full keys. The result may be empty, which the caller
  // has to check before it plans.
  std::vector<std::string> nodes;
  for (const std::string& query : call.texts("nodes")) {
    const auto node = resolve_node(call.home(), roster, query, "revoke removes OTHER nodes");
    // A node may be named twice, for example once by label and once by prefix. It is kept once, so
    // the count in the final report is of nodes and not of arguments.
    if (node && std::ranges::count(nodes, *node) == 0) nodes.push_back(*node);
  }
  return nodes;
}

// For each subnet that has admins, the operator proves to be one and captures the next admin key.
Step<Replacements> approve(const Home& home, const RemovalPlan& plan) {
  // Returns early with the load's own status if the subnets cannot be read, before the operator is
  // asked for anything.
  const trust::SubnetStore held = KIV_TRY(load_subnets(home));
  // Holds the admin keys parked by an earlier revoke whose rotation has not yet closed.
  const auto pending = trust::RotationPending::load(home);
  Replacements replacements;
  for (const auto& [subnet, nodes] : plan) {
    const trust::SubnetRecord* record = held.find(subnet);
    // Empty in two cases: this node has no record of the subnet, or the record has no admin key.
    // Both take the branch below.
    const auto admin_seed = record ? record->admin_seed_bytes() : std::nullopt;
    if (!admin_seed) {
      os::eprintln(
          "REVOKE_NO_ADMIN_KEY:{} — this subnet predates the two-key model, so there is no admin "
          "authority to prove or to rotate; proceeding on elevation alone.",
          subnet);
      // The subnet stays in the plan but gets no entry in the replacements. With a plan of "lab"
      // and "home" where only "lab" has an admin key, the result has one entry, for "lab".
      continue;
    }
    // A parked key is used again, so that several revokes in one window end in the same admin key,
    // and the one captured earlier stays the right one. value_or evaluates its argument first, so
    // a seed is minted even when a parked one then wins.
    const auto replacement = pending.parked_admin(subnet).value_or(trust::mint_seed());
    // The gate asks for a code of the current admin key. The new key is shown only if that
    // succeeds, so someone who cannot prove the old authority never sees the next one.
    auto proven = run_admin_gate(subnet, *admin_seed);
    if (proven) proven = run_admin_capture_proof(subnet, replacement, "rotation");
    // One refusal ends the whole revoke, even if earlier subnets were approved: their replacements
    // go with the local map, and the caller stops before membership::revoke.
    if (!proven) return fail(failed("{}", proven.error()));
    replacements.emplace(subnet, replacement);
  }
  return replacements;
}

// Used when the rotation waits for its window. The subnets come from the keys of the plan, while
// the node count is passed in, because one node can appear under several subnets.
int report_scheduled(std::size_t nodes, const RemovalPlan& plan) {
  std::vector<SubnetName> subnets;
  for (const auto& [subnet, revokees] : plan) subnets.push_back(subnet);
  return succeeded(
      "REVOKED:{} node(s); rotation of BOTH seeds scheduled for [{}] within ~1h (revokes in the "
      "window coalesce to one bump; the new admin key you just captured is parked and adopted at "
      "the close). The tombstone already locks them out fleet-wide; benign offliners auto-heal "
      "across the rotation, revoked nodes must re-pair. Use --force-rotate-seed to rotate now.",
      nodes, text::join(subnets, ", "));
}

// A forced rotation can succeed for some subnets and not for others, so the two lists are reported
// apart. With "lab" rotated and "home" not, both messages appear and the status is the failure's.
// The first message is therefore printed directly and not returned as the result.
int report_rotated(std::size_t nodes, const membership::Revoked& revoked) {
  if (!revoked.rotated.empty()) {
    os::eprintln(
        "REVOKED:{} node(s); BOTH seeds rotated NOW for [{}] (admin key = the one you just "
        "captured). Revoked nodes are locked out and must re-pair; benign offliners that missed "
        "this rotation must re-pair too (forced rotation skips the re-seed grace).",
        nodes, text::join(revoked.rotated, ", "));
  }
  // Success needs this list to be empty. The tombstones are written either way, as the message
  // below tells the operator.
  if (revoked.unrotated.empty()) return 0;
  return failed(
      "REVOKE_FAIL: seed rotation: NOT rotated for [{}], which this node does not hold (tombstones "
      "already written)",
      text::join(revoked.unrotated, ", "));
}

// All checks and all prompts come before membership::revoke, the step that writes. A bad roster,
// targets that do not resolve, an empty plan or a wrong code each end the command while the trust
// stores are still unchanged.
int cmd_subnet_revoke(const Invocation& call) {
  if (const auto status = gate_trust_change(call, "revoking a node and rotating the seed")) {
    return *status;
  }
  const Home& home = call.home();
  const auto roster = RosterStore::load_checked(home);
  if (!roster) return failed("REVOKE_FAIL: roster: {} (nothing was changed)", roster.error());
  // Queries that failed have been reported by now; the rest go on together in one plan.
  const std::vector<std::string> nodes = resolve_revokees(call, *roster);
  if (nodes.empty()) return failed("NOTHING_REVOKED — no target resolved to a member identity");
  const RemovalPlan plan = membership::plan_removal(*roster, nodes);
  // Differs from the check above: the targets are known identities here, but the plan found no
  // subnet to remove them from. Without this return the operator would see a success that covers
  // no subnet.
  if (plan.empty()) {
    return failed("NOTHING_REVOKED — resolved identities are not members of any subnet");
  }

  // The replacements are a subset of the plan's subnets, since a subnet without an admin key has
  // none. Both are handed over, so that the service can tell these cases apart.
  const auto replacements = approve(home, plan);
  if (!replacements) return replacements.error();
  const bool rotate_now = call.has("--force-rotate-seed");
  const auto revoked = membership::revoke(
      home, {.plan = plan, .replacements = *replacements, .rotate_now = rotate_now},
      os::system_clock());
  if (!revoked) return failed("REVOKE_FAIL: {}", revoked.error());
  // The forced path reports what the service says it rotated. The scheduled path has no such
  // outcome yet, so it reports from the plan.
  return rotate_now ? report_rotated(nodes.size(), *revoked) : report_scheduled(nodes.size(), plan);
}

}  // namespace

// The positional's name, "node", is the key by which the handler reads it with call.text, so the
// two must change together.
Command prune_command() {
  return Command("prune", "Remove a dead node identity's trust rows (and registry rows)")
      .details(help::prune)
      .positional("node", "The dead identity: pubkey hex, unambiguous prefix, or label")
      .runs(cmd_subnet_prune);
}

// "nodes" may be repeated, which is why the handler reads it with call.texts as a list. The flag's
// spelling must match the one that the handler passes to call.has.
Command revoke_command() {
  return Command("revoke", "Revoke node(s) fleet-wide and rotate the subnet seed")
      .details(help::revoke)
      .positional("nodes", "The identities to revoke: pubkey hex, unambiguous prefix, or label",
                  {.repeat = Repeat::many})
      .flag("--force-rotate-seed",
            "Rotate the seed immediately instead of at the window's close — the compromised-node "
            "path (a benign offliner may then fall behind and must re-pair rather than re-seed)")
      .runs(cmd_subnet_revoke);
}

}  // namespace kiv::cli::subnet
