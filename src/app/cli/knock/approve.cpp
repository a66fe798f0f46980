// `kiv knock approve <id>`: grants a waiting knock, opens the way back that the knocker asked for,
// and tells its node.
#include <algorithm>

#include "app/cli/access/access.h"
#include "app/cli/knock/legs.h"
#include "app/cli/knock/shared.h"
#include "base/text/ascii.h"
#include "base/text/split.h"
#include "core/peer/node_names.h"
#include "core/trust/knock_changes.h"
#include "service/remote/knock_send.h"

namespace kiv::cli::knock {
namespace {

using trust::ApproveOutcome;

// What the stores said, for the lines that follow once they are released.
struct Approval {
  trust::Knock knock;
  ApproveOutcome outcome;
  std::string reason;
  bool two_way = false;  // The knocker's own side, on this node, was opened.

  bool granted_any() const { return outcome.classify() != ApproveOutcome::Kind::not_approved; }
};

std::string display_of(const trust::AccessRule& rule) {
  return rule.surfaces.empty() ? "every surface" : text::join(rule.surfaces, ", ");
}

// The grant must stay within what was asked, unless every surface was.
Result<trust::Surfaces> grant_list(const Invocation& call, const trust::Knock& knock) {
  if (!call.has("--surfaces")) return knock.surfaces;
  trust::Surfaces granted = KIV_TRY(read_surfaces(call.optional_text("--surfaces")));
  if (knock.surfaces.empty()) return granted;
  const auto refuse = [](std::string_view name) {
    return fail(
        "KNOCK_NOT_REQUESTED: {} was not asked for. An approval may narrow what was requested, "
        "never widen it",
        name);
  };
  if (granted.empty()) return refuse("ALL");
  for (const std::string& name : granted) {
    const bool asked = std::ranges::any_of(knock.surfaces, [&](const std::string& requested) {
      return text::equals_ignoring_ascii_case(requested, name);
    });
    if (!asked) return refuse(name);
  }
  return granted;
}

// Opens the knocker's side on this node, if it armed that when it knocked.
bool open_reverse(json::Locked<trust::AccessStore>& access, json::Locked<trust::KnockStore>& knocks,
                  const trust::Knock& knock) {
  const trust::MutualPreAuth* armed = knocks->armed_mutual(trust::PreAuthKey::knock, knock.id);
  if (!armed) return false;
  const trust::ReverseGrant grant{armed->owner, knock.target, armed->surfaces};
  if (!access->apply_mutation(trust::reverse_mutation(grant, trust::Provenance::knock_approve),
                              {.engine_room = true}))
    return false;
  if (!access.save()) return false;
  if (!knocks->consume_mutual(trust::PreAuthKey::knock, knock.id)) return false;
  std::ignore = knocks.save();
  return true;
}

// Writes the rules and marks the knock, both stores locked. Fails with the line to print.
Result<Approval> approve_locked(const Invocation& call, const std::string& id) {
  const Home& home = call.home();
  auto knocks = trust::KnockStore::lock(home);
  if (!knocks) return fail(ErrorKind::invalid_data, "{}", knocks.error().text);
  const trust::Knock* answerable = (*knocks)->answerable(id, now_ms());
  if (!answerable) {
    return fail(
        "KNOCK_NOT_ANSWERABLE: {} is not a pending, unexpired knock (an expired knock cannot be "
        "approved even if a listing still showed it)",
        id);
  }
  Approval approval{.knock = *answerable};
  const trust::Surfaces granted = KIV_TRY(grant_list(call, approval.knock));

  auto access = trust::AccessStore::lock(home);
  if (!access) {
    return fail("ACCESS_DEGRADED: {}\nKNOCK_STILL_PENDING: nothing was granted and {} is untouched",
                access.error().text, id);
  }
  const bool authority = mutation_authority(home);
  for (const trust::AccessRule& rule : approval_rules(approval.knock, granted)) {
    const auto applied = (*access)->apply_mutation(
        {rule, approval.knock.target},
        {.engine_room = authority, .admit_node = call.has("--admit-node")});
    if (applied) {
      approval.outcome.granted.push_back(display_of(rule));
    } else {
      approval.outcome.pending.push_back(display_of(rule));
      approval.reason = applied.error().text;
    }
  }
  const ApprovalForm form = approval_form(**access, approval.knock, granted, authority);
  approval.outcome.authority = form.kind == ApprovalForm::Kind::needs_admit_node
                                   ? "an approval carrying --admit-node"
                                   : "the engine room";
  if (!approval.granted_any()) return approval;

  if (const auto saved = access->save(); !saved)
    return fail("ACCESS_FAIL: {}\nKNOCK_STILL_PENDING: {} is untouched", saved.error(), id);
  if (approval.outcome.classify() == ApproveOutcome::Kind::approved) {
    trust::Knock* stored = (*knocks)->answerable(id, now_ms());
    stored->approve();
    if (const auto saved = knocks->save(); !saved) return fail("KNOCK_FAIL: {}", saved.error());
  }
  approval.two_way = open_reverse(*access, *knocks, approval.knock);
  return approval;
}

void print_note(const Invocation& call, const Approval& approval) {
  const auto note = call.optional_text("--monic");
  if (!note) return;
  const trust::Knock& knock = approval.knock;
  if (!approval.granted_any()) {
    os::println("nothing was granted, so no note was recorded about {}.", knock.knocker);
    return;
  }
  std::optional<std::string> owner = knock.target;
  if (knock.tier == trust::TargetTier::node) {
    owner = resolve_knocker(call.home(), std::nullopt).value_or(std::nullopt);
  }
  const auto subject = monic_peer_or_refusal(knock.knocker, knock.as_user);
  if (!subject) {
    os::eprintln("{}", subject.error().text);
  } else if (!owner) {
    os::eprintln(
        "MONIC_NO_MIND: this node-tier knock was answered from a bare terminal, which holds no "
        "mind for the note — the grant stands");
  } else {
    impart_monic(call.home(), *owner, *subject, *note);
  }
}

void print_reach(const Approval& approval) {
  const trust::Knock& knock = approval.knock;
  if (approval.two_way) {
    os::println(
        "reach is now TWO-way — they pre-authorized the reverse when they knocked, so {} may "
        "reach {} as well.",
        knock.target, knock.knocker);
    return;
  }
  os::println("reach is now ONE-directional: {} can reach {}, not the other way.", knock.knocker,
              knock.target);
  os::println("  to open the reverse: kiv knock send {} --surfaces {} --send-only", knock.knocker,
              knock.surfaces.empty() ? "ALL" : text::join(knock.surfaces, ","));
}

void send_receipt(const Home& home, const Approval& approval) {
  using Kind = remote::AnswerSendOutcome::Kind;
  const trust::Knock& knock = approval.knock;
  if (knock.knocker_node.empty() || knock.knocker_node == self_node(home)) return;
  const auto outcome = remote::answer_send_routed(home, knock.knocker_node, knock.id, knock.target,
                                                  approval.granted_any());
  const std::string node = peer::node_label_display(outcome.node, std::nullopt);
  std::string detail;
  switch (outcome.kind) {
    case Kind::applied:
      if (approval.granted_any()) {
        os::println(
            "reach is TWO-way — {} had pre-authorized the reverse when they knocked, and their "
            "node has now opened it.",
            knock.knocker);
      }
      return;
    case Kind::ignored: return;
    case Kind::no_answer: detail = node + " gave no answer, so nothing is known"; break;
    case Kind::peer_silent:
      detail = node +
               " took the receipt and answered nothing within the reply budget, so nothing is "
               "known — that node may be wedged or overloaded";
      break;
    case Kind::failed: detail = outcome.text; break;
  }
  os::eprintln(
      "ANSWER_RECEIPT_UNDELIVERED: your answer STANDS and is written — only the receipt to {}'s "
      "machine did not arrive ({}). If they knocked with --send-receive, their side stays "
      "unopened until they knock again",
      knock.knocker, detail);
}

}  // namespace

int approve_leg(const Invocation& call) {
  if (!call.has("--surfaces") && !call.has("--approve-requested")) {
    return failed(
        "KNOCK_NAME_THE_GRANT: say what you are granting — --approve-requested to grant what was "
        "asked, or --surfaces <S1,S2> to grant less");
  }
  const Home& home = call.home();
  const std::string& id = call.text("id");
  const auto approval = approve_locked(call, id);
  if (!approval) {
    if (approval.error().kind == ErrorKind::invalid_data) return refuse_degraded(approval.error());
    return failed("{}", approval.error().text);
  }
  os::println("{}", approval->outcome.render());
  if (!approval->reason.empty()) os::println("  why: {}", approval->reason);
  print_note(call, *approval);
  if (approval->granted_any()) {
    print_reach(*approval);
    const trust::Knock& knock = approval->knock;
    notify_party(
        home, knock.knocker, knock.target,
        fmt::format("{} approved your knock: {}", knock.target, approval->outcome.render()));
    std::ignore = trust::record_knock_receipt(home, id, now_ms());
  }
  send_receipt(home, *approval);
  return approval->granted_any() ? 0 : 1;
}

}  // namespace kiv::cli::knock
