// `kiv knock send <target>`: asks for reach, in the target's inbox here or on its own node.
#include "app/cli/knock/legs.h"
#include "app/cli/knock/shared.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/peer/node_names.h"
#include "core/trust/host_label.h"
#include "core/trust/knock_changes.h"
#include "service/remote/knock_send.h"

namespace kiv::cli::knock {
namespace {

using remote::KnockSendOutcome;
using Kind = KnockSendOutcome::Kind;

constexpr std::string_view humans = "the humans on this machine (not its agents)";

// The target as an address; a text that is none is an id with no qualifier.
protocol::Address address_of(std::string_view target) {
  // Three outcomes: a full address, a bare id, or, when the text parses as neither, an address
  // with an empty id, for which send_leg falls back to the raw target text.
  if (auto address = protocol::Address::parse(target)) return *std::move(address);
  protocol::Address bare;
  if (auto id = EndpointId::parse(target)) bare.id = *std::move(id);
  return bare;
}

// True when the target names an endpoint that has readable info on this machine. send_leg asks
// this when the remote side reports no route.
bool target_is_local(const Home& home, std::string_view target) {
  const auto address = protocol::Address::parse(target);
  const auto id = PerchName::parse(address ? address->id.str() : std::string(target));
  if (!id || !home::read_info(home::Perch(home, *id))) return false;
  if (!address || !address->node) return true;
  // `alice` with a local perch is enough, but a qualified address must also have its qualifier
  // name this node; otherwise a same-named endpoint here would receive a knock meant for another
  // machine.
  return peer::node_qualifier_names(self_node(home), trust::node_fill_label(std::nullopt),
                                    *address->node);
}

// Turns an outcome with no confirmed knock into its message and exit status. queued and local are
// handled by send_leg before this, as is no_route for a target found here; the default takes what
// is left, including no_route for an unknown target.
int refuse_outcome(const KnockSendOutcome& outcome, std::string_view target) {
  const std::string node = peer::node_label_display(outcome.node);
  switch (outcome.kind) {
    case Kind::rate_limited:
      return failed(
          "KNOCK_RATE_LIMITED: {} is refusing knocks from this machine right now — nothing was "
          "recorded there. Try again later",
          node);
    case Kind::degraded:
      return failed(
          "KNOCK_REMOTE_DEGRADED: {}'s knock inbox could not be read or written — nothing was "
          "recorded there",
          node);
    case Kind::unconfirmed:
      return failed(
          "KNOCK_UNCONFIRMED: {} gave no answer — it may be running a version that does not "
          "understand knocks, or it refused. Nothing is confirmed recorded",
          node);
    case Kind::peer_silent:
      return failed(
          "KNOCK_PEER_SILENT: {} accepted the knock and then answered nothing within the reply "
          "budget — it may be wedged or overloaded rather than old or refusing. Nothing is "
          "confirmed recorded",
          node);
    case Kind::ambiguous: return failed("KNOCK_AMBIGUOUS: {}", outcome.text);
    case Kind::excluded:
      return failed(
          "KNOCK_EXCLUDED:{0} — this node holds evidence of {0}, but your own visibility settings "
          "exclude it here; nothing is missing at the far end, and nothing was recorded",
          target);
    case Kind::failed: return failed("KNOCK_FAILED: {}", outcome.text);
    default:
      return failed(
          "KNOCK_NOTFOUND: {} is not an endpoint on this machine, and no node you can see is "
          "offering that name — nothing was sent and nothing was recorded.\n  Someone you share a "
          "subnet with can still be unreachable by name: they may have closed DISCOVER "
          "explicitly, or be running a build older than this one, where a closed posture "
          "withheld it.\n  If you know them, ask them to mint an invite on their machine (`kiv "
          "knock new-code`) and redeem it here (`kiv knock redeem <code> --send-only`).",
          target);
  }
}

void print_asking(const trust::Knock& knock) {
  os::println("  asking for: {}", surface_words(knock.surfaces));
  os::println("  as: {}", knock.knocker);
  if (knock.as_user) os::println("      = {}", humans);
}

constexpr std::string_view humans_open_nothing =
    "  --send-receive: the humans on this machine hold no endpoint they could be reached at, so "
    "nothing opens on your side";

// Shared by two moments in send_leg: the look at the limit before sending, and a local filing that
// finds the limit reached.
int refuse_hourly() {
  return failed(
      "KNOCK_RATE_LIMITED: too many knocks from this machine in the last hour (limit {}). Nothing "
      "was sent; try again later",
      trust::arrival_limit);
}

// The knock went to the target's node, whose inbox now holds it.
void report_knocked_there(const trust::Knock& knock, std::string_view target,
                          std::string_view where) {
  os::println("knocked on {} at {}", target, where);
  print_asking(knock);
  if (knock.opens_own_side()) {
    os::println(
        "  --send-receive: if they approve, your side opens to them too — their node sends the "
        "answer back and your daemon writes it. If their machine never answers, nothing opens "
        "and nothing closes");
  } else if (knock.mutual) {
    os::println("{}", humans_open_nothing);
  }
  os::println(
      "It is waiting in their inbox on {} — nothing notifies them, so they may need asking.",
      where);
}

// The target is an endpoint of this node. `replaced` says that the knock took the place of a
// pending one of the same pair.
void report_knocked_here(const trust::Knock& knock, std::string_view target, bool replaced) {
  if (replaced) {
    os::println("updated your pending knock to {} (one knock stands per pair)", target);
  } else {
    os::println("knocked on {}", target);
  }
  print_asking(knock);
  os::println("  expires in {} hours if unanswered", trust::knock_ttl_ms / 3'600'000);
  if (knock.opens_own_side()) {
    os::println("  --send-receive: if they approve, your side opens to them too");
  } else if (knock.mutual) {
    os::println("{}", humans_open_nothing);
  }
  os::println(
      "Recorded locally — {} is an endpoint on this machine, so it is waiting in the inbox here. "
      "Nothing notifies them, so they may need asking.",
      target);
}

}  // namespace

// Gives the exit status of a refusal, or nothing when exactly one flag is set. Both messages claim
// nothing was done, so a caller must run this before it has any effect.
std::optional<int> refuse_directionality(const Invocation& call, std::string_view verb) {
  const bool only = call.has("--send-only");
  const bool both_ways = call.has("--send-receive");
  if (only && both_ways) {
    return failed(
        "KNOCK_DIRECTIONALITY_BOTH: `kiv knock {}` takes --send-only or --send-receive, never both "
        "— they are opposite answers to the same question. Nothing was done",
        verb);
  }
  if (!only && !both_ways) {
    return failed(
        "KNOCK_DIRECTIONALITY_UNSTATED: `kiv knock {}` needs exactly one of --send-receive (open "
        "your own side to them too) or --send-only (deliberately do not). Reach is not something "
        "to open by default. Nothing was done",
        verb);
  }
  return std::nullopt;
}

int send_leg(const Invocation& call) {
  if (const auto refused = refuse_directionality(call, "send")) return *refused;
  const Home& home = call.home();
  const std::string& target = call.text("target");
  const auto knocker = resolve_knocker(home, call.optional_text("--for"));
  if (!knocker) return failed("{}", knocker.error().text);
  const std::string node = self_node(home);
  auto surfaces = read_surfaces(call.optional_text("--surfaces"));
  if (!surfaces) return failed("{}", surfaces.error().text);
  // An empty set means every surface, and that is also what read_surfaces returns for an absent
  // option. Without this line a plain `kiv knock alice` would ask for everything instead of MSG,
  // while an explicit `--surfaces ALL` must stay empty. Hence the test on the option, not on the
  // set.
  if (!call.has("--surfaces")) surfaces = trust::Surfaces{std::string(trust::surface::msg)};

  // The limit is looked at first, but counted only once the knock has gone.
  const auto may_knock = trust::may_arrive(home, node, now_ms());
  if (!may_knock) return refuse_degraded(may_knock.error());
  if (!*may_knock) return refuse_hourly();

  const protocol::Address address = address_of(target);
  // Stamped once, before sending, so the far inbox and the local record carry the same id. A user
  // has no endpoint id, so the node id stands as knocker and as_user tells the two apart.
  const trust::Knock knock =
      trust::Knock::stamped({.id = new_knock_id(),
                             .knocker = knocker->value_or(node),
                             .knocker_node = node,
                             .target = address.id.empty() ? target : address.id.str(),
                             .surfaces = *surfaces,
                             .mutual = call.has("--send-receive"),
                             .as_user = !knocker->has_value()},
                            now_ms());
  const KnockSendOutcome outcome = remote::knock_send_remote(
      home, address, {knock.id, knock.knocker, knock.surfaces, knock.mutual, knock.as_user});
  // no_route alone does not settle it: the name may still be an endpoint here, so the local
  // perches are asked before the knock is given up.
  const bool local = outcome.kind == Kind::local ||
                     (outcome.kind == Kind::no_route && target_is_local(home, target));
  // Anything neither queued nor local stops here, ahead of filing, so a failed send leaves no
  // record and does not count toward the hourly limit.
  if (outcome.kind != Kind::queued && !local) return refuse_outcome(outcome, target);

  // An empty node marks the knock as filed for this machine; otherwise it names the node that took
  // it. The result is whether it replaced a pending knock.
  const auto filed = trust::file_sent_knock(home, knock, local ? "" : outcome.node);
  // The limit was looked at earlier without being counted, so other knocks may have used it up
  // since; filing then answers would_block and the user sees the same refusal.
  if (!filed && filed.error().kind == ErrorKind::would_block && local) return refuse_hourly();
  // For a remote target the filing result is not reported: the knock already waits in the far
  // inbox, and a failure to note it here does not change that.
  if (!local) {
    report_knocked_there(knock, target, peer::node_label_display(outcome.node));
    return 0;
  }
  if (!filed) return failed("KNOCK_FAIL: {}", filed.error().text);
  report_knocked_here(knock, target, *filed);
  return 0;
}

}  // namespace kiv::cli::knock
