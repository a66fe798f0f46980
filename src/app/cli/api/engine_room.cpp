// The engine room's own verbs: taking authority over a subnet by its admin code, and setting how
// this node answers the callers that no rule names. Only this node's engine room may run them.

#include "core/trust/engine_room.h"

#include "app/cli/api/verbs.h"
#include "base/text/trim.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/trust/access_store.h"
#include "core/trust/empowerments.h"
#include "core/trust/gate_ledger.h"
#include "core/trust/node_posture.h"
#include "core/trust/subnet_store.h"
#include "core/trust/surface.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/totp.h"
#include "service/notify/engine_room_alert.h"

namespace kiv::cli::api {
namespace {

using trust::Mode;
using Kind = trust::AttemptClass::Kind;

// The result of the check that comes first in each handler here. Only pass lets a handler go on;
// refuse words the others.
enum class GateOutcome { pass, not_engine_room, no_engine_room, no_endpoint, refused };

// Authentication runs even without a record, for the re-pin that it may do.
GateOutcome gate(const Home& home, std::string_view id, const harness::Proof& proof) {
  // Another id ends here, before its proof is looked at, so a valid proof for a different endpoint
  // does not help.
  if (id != trust::engine_room_id) return GateOutcome::not_engine_room;
  const bool provisioned = trust::EngineRoom::load(home).has_value();
  const auto outcome = harness::authenticate(home, trust::engine_room_endpoint(), proof);
  // A missing record outranks the authentication result: even a caller that authenticated is told
  // that there is no engine room.
  if (!provisioned) return GateOutcome::no_engine_room;
  switch (outcome) {
    case harness::AuthOutcome::ok: return GateOutcome::pass;
    case harness::AuthOutcome::no_perch: return GateOutcome::no_endpoint;
    case harness::AuthOutcome::refused: break;
  }
  return GateOutcome::refused;
}

// Handlers call this only after ruling out pass, which shares the last text merely to complete the
// switch. The status is 1 in each case.
int refuse(GateOutcome outcome, std::string_view id) {
  switch (outcome) {
    case GateOutcome::not_engine_room:
      return refused(
          "ENGINE_ROOM_ONLY:{} — this command sets access posture, and only this "
          "node's engine room may run it. Nothing was read or changed.",
          id);
    case GateOutcome::no_engine_room:
      return refused(
          "ENGINE_ROOM_ABSENT: this node has no engine room yet. It is created by the "
          "engine-room ceremony, which is also the only way to re-home one. Nothing "
          "was read or changed.");
    case GateOutcome::no_endpoint:
      return refused(
          "NO_ENDPOINT:{} has no perch to authenticate against — the engine room is "
          "not online. Nothing was read or changed.",
          id);
    case GateOutcome::refused:
    case GateOutcome::pass: break;
  }
  return refused(
      "AUTH_REFUSED:{} (need --token or matching --session-id). Nothing was read or "
      "changed.",
      id);
}

// An unusable name, unreadable info and an empty session id all give no value, so a caller never
// builds a session key from an empty string.
std::optional<std::string> caller_session_id(const Home& home, std::string_view id) {
  const auto name = PerchName::parse(id);
  if (!name) return std::nullopt;
  const auto info = home::read_info(home::Perch(home, *name));
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

std::string_view word(Mode mode) { return mode == Mode::closed ? "closed" : "open"; }

// The inverse of word for "open" and "closed". Other text gives no value, and the surface verb
// relies on that for "unset".
std::optional<Mode> mode_of(std::string_view word) {
  if (word == "open") return Mode::open;
  if (word == "closed") return Mode::closed;
  return std::nullopt;
}

void probe_alert(const Home& home, std::string_view id, GateOutcome outcome,
                 std::string_view subnet) {
  // Only two outcomes reach this function, so whatever is not not_engine_room is a caller that
  // used the right id and failed its proof.
  const std::string reason =
      outcome == GateOutcome::not_engine_room
          ? fmt::format("'{}', which is not this node's engine room,", id)
          : std::string("a caller claiming to be this node's engine room, without its proof,");
  std::string body = fmt::format(
      "{} tried to take admin authority over subnet {} at this node's engine room. The attempt "
      "was refused. If that was not you, an agent on this machine is reaching for governance it "
      "does not have.",
      reason, subnet);
  // The coalesce key is one constant, the same for each id and subnet, so it does not tell one
  // probe from another.
  const auto raised =
      notify::raise_engine_room_alert(home, {.subnet = std::string(subnet),
                                             .body = body,
                                             .scope = mail::NotifScope::node,
                                             .coalesce_key = "kiv-core:engine-room-probe"});
  // If the alert cannot be raised, its full text goes into the report line so that the message is
  // not lost.
  if (!raised) os::report("ENGINE_ROOM_PROBE_UNRAISED:{}: {} — {}", id, raised.error(), body);
}

void notify_repeated_failures(const Home& home, std::string_view subnet, std::uint32_t count) {
  std::string body = fmt::format(
      "{} wrong admin codes have been presented for subnet {} at this node's engine room. If that "
      "was not you, someone is guessing them.",
      count, subnet);
  // Scope and coalesce key are left at their defaults here, unlike in probe_alert.
  const auto raised =
      notify::raise_engine_room_alert(home, {.subnet = std::string(subnet), .body = body});
  if (!raised) os::report("EMPOWER_BRUTE_FORCE_UNRAISED:{}: {} — {}", subnet, raised.error(), body);
}

// The last step of empower, reached only after the code was accepted. The grant is stored under a
// key made from the caller's session id, so without a recorded session there is nothing to tie it
// to.
int grant(const Home& home, std::string_view id, std::string_view subnet) {
  const auto session = caller_session_id(home, id);
  if (!session) {
    return refused(
        "NO_SESSION:{} has no session recorded, and an empowerment lasts exactly one "
        "session — there is nothing for it to live in. Nothing was changed.",
        id);
  }
  const SessionKey key = SessionKey::of(*session);
  if (const auto granted = trust::grant_session(home, key, subnet); !granted) {
    return refused("EMPOWER_SAVE:{}: {}", subnet, granted.error());
  }
  // Runs only after the new grant is saved. Its result is ignored because the grant stands whether
  // or not the sweep succeeds.
  std::ignore = trust::sweep_other_sessions(home, key);
  os::println("empowered over {} — until this session ends or the controller detaches", subnet);
  return 0;
}

// The order matters: caller, subnet, admin key, code, attempt ledger, and only then the grant.
// Each step returns on failure, so nothing is granted until all have passed.
int cmd_empower(const ApiCall& call) {
  const Home& home = call.home();
  const std::string& subnet = call.text("subnet");
  const std::string& id = call.text("id");
  const GateOutcome outcome = gate(home, id, call.proof());
  if (outcome != GateOutcome::pass) {
    // Only a foreign id or a failed proof raises the alert. An absent engine room or one without a
    // perch is a matter of setup and is just refused.
    if (outcome == GateOutcome::not_engine_room || outcome == GateOutcome::refused) {
      probe_alert(home, id, outcome, subnet);
    }
    return refuse(outcome, id);
  }
  const trust::SubnetStore subnets = trust::SubnetStore::load(home);
  // The record comes as a pointer from the loaded store, so keep subnets alive for as long as
  // record is used.
  const trust::SubnetRecord* const record = subnets.find(subnet);
  if (!record) {
    return refused(
        "NO_SUBNET:{} — this node is not a member of that subnet, so there is no admin "
        "key here to verify against. Nothing was changed.",
        subnet);
  }
  // An unknown subnet or one without an admin key returns before record_attempt, so neither counts
  // as a wrong code.
  const auto seed = record->admin_seed_bytes();
  if (!seed) {
    return refused(
        "NO_ADMIN_KEY:{} was created before subnets had an admin key, so it has no "
        "admin authority to grant. Re-minting the subnet is the only way to give it "
        "one. Nothing was changed.",
        subnet);
  }
  // The code is compared first because the ledger has to be told whether it was right. From there
  // on the verdict alone decides: a right code grants nothing when the ledger answers wait, and
  // the reply does not reveal that it was right.
  const bool matched =
      pairing::code_matches_window(*seed, call.text("--admin-code"), pairing::ceremony_now_secs());
  const auto verdict = trust::record_attempt(
      home, trust::CodeGate::empower, os::now_ms(),
      matched ? trust::CodeAttempt::right_code : trust::CodeAttempt::wrong_code);
  // An attempt that could not be recorded is refused even with the right code; otherwise codes
  // could be tried without being counted.
  if (!verdict)
    return refused("EMPOWER_LEDGER_UNWRITABLE: {}. Nothing was changed.", verdict.error());
  switch (verdict->kind) {
    case Kind::wait:
    case Kind::uncounted:
      // Rounds milliseconds up to whole seconds, so that the caller is not told to come back too
      // early: 1500 gives 2499 / 1000 = 2, and 1 gives 1 rather than 0.
      return refused(
          "EMPOWER_THROTTLED: too many wrong admin codes — try again in {}s. This "
          "attempt was not counted against the limit. Nothing was changed.",
          (verdict->retry_in_ms + 999) / 1000);
    case Kind::fail:
      os::report(
          "EMPOWER_REFUSED:{} — that is not this subnet's current admin code (attempt {}). "
          "Nothing was changed.",
          subnet, verdict->failures);
      // The ledger decides when failures count as repeated; the alert comes on top of the refusal
      // and does not change the status.
      if (verdict->repeated) notify_repeated_failures(home, subnet, verdict->failures);
      return 1;
    case Kind::pass: break;
  }
  return grant(home, id, subnet);
}

// Takes no admin code of its own: it relies on an empowerment that cmd_empower stored for this
// subnet in this session.
int cmd_access_refresh(const ApiCall& call) {
  const Home& home = call.home();
  const std::string& subnet = call.text("subnet");
  const std::string& id = call.text("id");
  if (const GateOutcome outcome = gate(home, id, call.proof()); outcome != GateOutcome::pass) {
    return refuse(outcome, id);
  }
  const auto session = caller_session_id(home, id);
  if (!session) return refused("NO_SESSION:{} has no session recorded. Nothing was changed.", id);
  // The lookup uses the caller's present session, so a grant made under another session id does
  // not count here.
  if (!trust::Empowerments::load(home, SessionKey::of(*session)).holds(subnet)) {
    return refused(
        "NOT_EMPOWERED:{} — refreshing a subnet's captured posture needs that subnet's "
        "admin code first. Nothing was changed.",
        subnet);
  }
  using Refresh = trust::PostureRefresh::Kind;
  const auto refreshed = trust::refresh_subnet_posture(home, subnet);
  if (!refreshed) {
    // A partial success: the posture took effect but the subnet's own record was not saved. The
    // text therefore does not claim that nothing changed, though the status is still 1.
    if (refreshed.error().kind == trust::PostureFailureKind::subnet_unsaved) {
      return refused(
          "SUBNET_SAVE:{}: {} — the new posture IS enforced; the declaration will still "
          "read as pending until this is fixed.",
          subnet, refreshed.error());
    }
    return refused("ACCESS_SAVE:{}: {}", subnet, refreshed.error());
  }
  switch (refreshed->kind) {
    case Refresh::no_subnet:
      return refused("NO_SUBNET:{} — this node is not a member. Nothing was changed.", subnet);
    // Having nothing to adopt is no error: this case and the current one end with status 0, so the
    // verb can be repeated.
    case Refresh::nothing_declared:
      os::println("{} declares no control-surface posture — nothing to adopt", subnet);
      return 0;
    case Refresh::current:
      // The subnet's posture was already current, but the refresh may still have moved this node's
      // fallback, which is worth a different sentence.
      if (refreshed->fallback_changed) {
        os::println("already current: {} is {} — this node's fallback now matches it", subnet,
                    word(refreshed->mode));
      } else {
        os::println("already current: {} is {}", subnet, word(refreshed->mode));
      }
      return 0;
    case Refresh::adopted: break;
  }
  os::println(
      "adopted: this node now falls back to {} for {}; the rules you set here are "
      "unchanged",
      word(refreshed->mode), subnet);
  return 0;
}

// The failure to change this node's own posture, written; `what` names the posture.
int refuse_posture(const trust::PostureFailure& failure, std::string_view what) {
  // Separates access data that could not be read, where nothing was written, from the remaining
  // failures, which are reported as a failed save with the posture's name.
  if (failure.kind == trust::PostureFailureKind::access_unreadable) {
    os::report("ACCESS_DEGRADED: {}", failure);
    os::report("ACCESS_UNCHANGED: nothing was written");
    return 1;
  }
  return refused("ACCESS_SAVE:{}: {}", what, failure);
}

int cmd_access_node_mode(const ApiCall& call) {
  const Home& home = call.home();
  const std::string& id = call.text("id");
  if (const GateOutcome outcome = gate(home, id, call.proof()); outcome != GateOutcome::pass) {
    return refuse(outcome, id);
  }
  // The dereference holds because the grammar admits only "open" and "closed" for this verb. A new
  // choice there needs a case in mode_of first, or this reads an empty optional.
  const Mode mode = *mode_of(call.text("mode"));
  if (const auto set = trust::set_node_posture(home, mode); !set) {
    return refuse_posture(set.error(), "node");
  }
  os::println("this node's default posture is now {}", word(mode));
  return 0;
}

// Removing an entry has two different effects, so the echo asks whether the surface is on by
// default: if so it is on again, otherwise the node's default posture governs it.
std::string unset_echo(std::string_view surface) {
  if (trust::surface::default_on(surface)) {
    return fmt::format(
        "this node no longer sets its own {0} posture — {0} is on by default, so it "
        "is on again unless a deny names it",
        surface);
  }
  return fmt::format(
      "this node no longer sets its own {} posture — this node's default posture "
      "governs it again",
      surface);
}

int cmd_access_node_surface_mode(const ApiCall& call) {
  const Home& home = call.home();
  const std::string& id = call.text("id");
  if (const GateOutcome outcome = gate(home, id, call.proof()); outcome != GateOutcome::pass) {
    return refuse(outcome, id);
  }
  const std::string& typed = call.text("surface");
  // From here on the canonical name is used rather than the typed one, so the stored entry and the
  // messages agree on the spelling. The typed text appears only in the refusal, beside the list of
  // known names.
  const auto surface = trust::surface::canonical(typed);
  if (!surface) {
    std::vector<std::string_view> names;
    for (const auto& row : trust::surface::table()) names.push_back(row.name);
    return refused(
        "ACCESS_UNKNOWN_SURFACE:{} is not a control surface. The vocabulary is: {}. "
        "Nothing was changed.",
        typed, fmt::join(names, ", "));
  }
  const std::string& wanted = call.text("mode");
  const std::optional<Mode> mode = mode_of(wanted);  // None for `unset`.
  // No mode means removing the entry. The answer has three forms: an error, false when the node
  // already stood that way, and true when something was changed.
  const auto changed = trust::set_node_surface_posture(home, *surface, mode);
  if (!changed) return refuse_posture(changed.error(), fmt::format("node:{}", *surface));
  if (!*changed) {
    // Without a mode the request was to unset, and there was no entry to remove.
    if (mode) {
      os::println("already current: this node's {} posture is {}", *surface, word(*mode));
    } else {
      os::println("already current: this node sets no {} posture of its own", *surface);
    }
    return 0;
  }
  // Only "unset" needs the longer explanation; otherwise wanted is "open" or "closed" and can be
  // printed as typed.
  if (wanted == "unset") {
    os::println("{}", unset_echo(*surface));
  } else {
    os::println("this node's {} posture is now {}; every other surface is unchanged", *surface,
                wanted);
  }
  return 0;
}

// The help's long texts. Each says first that only this node's engine room may run the verb.
constexpr std::string_view empower_details =
    "Only this node's engine room may run it. The grant ends when the session ends or the "
    "controller detaches.";
constexpr std::string_view refresh_details =
    "Only this node's engine room may run it. It updates only the fallbacks the subnet supplies, "
    "never the rules set on this node, and only for a subnet the engine room has been empowered "
    "over.";
constexpr std::string_view node_mode_details =
    "Only this node's engine room may run it. Rules written for particular endpoints and nodes "
    "are untouched.";
constexpr std::string_view surface_mode_details =
    "Only this node's engine room may run it. `unset` removes the node's entry, which differs "
    "from `open`: a default-on surface is on again, an ordinary one falls back to the node's "
    "default posture.";

}  // namespace

// Runs ungated although it takes a proof, because the handler does its own check. The gated frame
// would refuse with its own text before the handler ran, and neither the engine room wording nor
// the probe alert would appear.
Command empower_command() {
  return proof_flags(
      Command("empower",
              "Gain authority over a subnet's control-surface modes by proving that subnet's admin "
              "code, for the rest of this session")
          .details(empower_details)
          .positional("subnet", "The subnet to gain authority over")
          .positional("id", "The calling endpoint id")
          .required_option("--admin-code", "The subnet's current admin code")
          .runs(ungated<cmd_empower>));
}

// Has no --admin-code option, since the handler looks for a stored empowerment instead.
Command access_refresh_command() {
  return proof_flags(
      Command("access-refresh",
              "Re-read the subnet-wide access fallbacks this node captured when it joined, after "
              "the subnet's mode has changed")
          .details(refresh_details)
          .positional("subnet", "The subnet whose captured fallbacks to refresh")
          .positional("id", "The calling endpoint id")
          .runs(ungated<cmd_access_refresh>));
}

// The choices are what lets the handler use the parsed mode without testing it.
Command access_node_mode_command() {
  return proof_flags(
      Command("access-node-mode", "Set this node's own default posture for callers no rule names")
          .details(node_mode_details)
          .positional("mode",
                      "`open` (callers allowed unless a rule denies) or `closed` (callers blocked "
                      "unless a rule allows)",
                      {.choices = {"open", "closed"}})
          .positional("id", "The calling endpoint id")
          .runs(ungated<cmd_access_node_mode>));
}

// Unlike access-node-mode this admits "unset", which the handler turns into an absent mode. The
// surface has no fixed choices here; the handler checks it against the surface table and lists the
// names on a miss.
Command access_node_surface_mode_command() {
  return proof_flags(
      Command("access-node-surface-mode", "Set this node's own posture for ONE control surface")
          .details(surface_mode_details)
          .positional("surface", "The control surface to set a posture for (`DISCOVER`, `MSG`, …)")
          .positional("mode", "`open`, `closed`, or `unset` (remove this node's entry)",
                      {.choices = {"open", "closed", "unset"}})
          .positional("id", "The calling endpoint id")
          .runs(ungated<cmd_access_node_surface_mode>));
}

}  // namespace kiv::cli::api
