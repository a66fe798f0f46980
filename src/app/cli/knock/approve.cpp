// `kiv knock approve <id>`: grants a waiting knock, opens the way back that the knocker asked for,
// and tells its node.

#include "app/cli/access/access.h"
#include "app/cli/knock/legs.h"
#include "app/cli/knock/shared.h"
#include "base/text/split.h"
#include "core/peer/node_names.h"
#include "core/trust/knock_approval.h"
#include "core/trust/knock_changes.h"
#include "service/remote/knock_send.h"

namespace kiv::cli::knock {
namespace {

using Approval = trust::Approved;

// The lines for an approval that stopped short; gives the exit status.
int refuse_approval(const ErrorOf<trust::ApprovalFault>& refusal, const std::string& id) {
  using enum trust::ApprovalFault;
  switch (refusal.kind) {
    case knocks_unreadable: return refuse_degraded({.text = refusal.text});
    case not_answerable:
      return failed(
          "KNOCK_NOT_ANSWERABLE: {} is not a pending, unexpired knock (an expired knock cannot be "
          "approved even if a listing still showed it)",
          id);
    case not_requested:
      return failed(
          "KNOCK_NOT_REQUESTED: {} was not asked for. An approval may narrow what was requested, "
          "never widen it",
          refusal.text);
    case access_unreadable:
      return failed(
          "ACCESS_DEGRADED: {}\nKNOCK_STILL_PENDING: nothing was granted and {} is untouched",
          refusal.text, id);
    case access_unsaved:
      return failed("ACCESS_FAIL: {}\nKNOCK_STILL_PENDING: {} is untouched", refusal.text, id);
    case knock_unsaved: return failed("KNOCK_FAIL: {}", refusal.text);
  }
  return 1;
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
  const std::string node = peer::node_label_display(outcome.node);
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
  std::optional<trust::Surfaces> narrowed;
  if (call.has("--surfaces")) {
    auto surfaces = read_surfaces(call.optional_text("--surfaces"));
    if (!surfaces) return failed("{}", surfaces.error().text);
    narrowed = *std::move(surfaces);
  }
  const auto approval = trust::approve_knock(home, {.id = id,
                                                    .surfaces = std::move(narrowed),
                                                    .authority = mutation_authority(home),
                                                    .admit_node = call.has("--admit-node"),
                                                    .now_ms = now_ms()});
  if (!approval) return refuse_approval(approval.error(), id);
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
