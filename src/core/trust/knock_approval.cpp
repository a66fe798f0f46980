/*
 * Turns the approval of a knock into access rules and applies them one by one, so that some may be
 * granted while others stay pending. approval_form works out beforehand what the approver must
 * accept, and approve_knock uses it again to say who can answer the rest; both get their rules
 * from approval_rules, so they judge the same grant. Changes are made to the locked stores in
 * memory, and the access store is saved before the knock is marked, so a knock is not stored as
 * approved without its rules.
 */
#include "core/trust/knock_approval.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "base/text/ascii.h"
#include "base/text/split.h"
#include "core/trust/knock_store.h"
#include "core/trust/surface.h"

namespace kiv::trust {
namespace {

using Fault = ErrorOf<ApprovalFault>;

auto refuse(ApprovalFault kind, std::string text) { return fail(Fault{kind, std::move(text)}); }

// The rule that admits the knocker's whole machine, not just a proven sender.
const AccessRule* machine_rule(const std::vector<AccessRule>& rules) {
  // The result points into `rules`, so the caller must keep that vector alive. A node rule with a
  // narrower origin is passed over.
  for (const AccessRule& rule : rules) {
    if (rule.subject.kind == Subject::Kind::node && rule.origin == OriginQualifier::any)
      return &rule;
  }
  return nullptr;
}

// A grant stays within what was asked, unless every surface was. The surface that does not.
std::optional<std::string> unasked(const Knock& knock, const Surfaces& granted) {
  // Empty surfaces mean every surface, on both sides. A knock that asked for everything therefore
  // covers any grant, while an empty grant for a knock that asked for MSG is wider than asked and
  // gives "ALL". Asked for MSG and granted MSG and WEB, it gives "WEB".
  if (knock.surfaces.empty()) return std::nullopt;
  if (granted.empty()) return "ALL";
  for (const std::string& name : granted) {
    const bool asked = std::ranges::any_of(knock.surfaces, [&](const std::string& requested) {
      return text::equals_ignoring_ascii_case(requested, name);
    });
    if (!asked) return name;
  }
  return std::nullopt;
}

// Opens the knocker's side on this node, if it armed that when it knocked.
bool open_reverse(json::Locked<AccessStore>& access, json::Locked<KnockStore>& knocks,
                  const Knock& knock) {
  // Looked up by the knock's id; without an entry there is nothing to open. The grant runs the
  // other way: the knock's target is let in to the owner who armed it.
  const MutualPreAuth* armed = knocks->armed_mutual(PreAuthKey::knock, knock.id);
  if (!armed) return false;
  const ReverseGrant grant{armed->owner, knock.target, armed->surfaces};
  // Applied with the engine room's authority whatever the approver held.
  if (!access->apply_mutation(reverse_mutation(grant, Provenance::knock_approve),
                              {.engine_room = true}))
    return false;
  if (!access.save()) return false;
  // Used up only once the access store is saved, so a failed save leaves the way back armed.
  if (!knocks->consume_mutual(PreAuthKey::knock, knock.id)) return false;
  // The reverse rule is already on disk by now, so a failure here does not change the answer.
  std::ignore = knocks.save();
  return true;
}

// The party that a knock comes from, as a grant names it.
Redeemer knocker_of(const Knock& knock) {
  Redeemer party{.node = knock.knocker_node};
  // From a bare terminal `knocker` holds the node's key, not an endpoint id, so the party is named
  // by its node alone.
  if (!knock.as_user) party.endpoint = knock.knocker;
  return party;
}

// The rules that approving the knock for these surfaces writes.
std::vector<AccessRule> approval_rules(const Knock& knock, const Surfaces& granted) {
  return split_grant(granted, knocker_of(knock), Provenance::knock_approve);
}

}  // namespace

ApprovalForm approval_form(const AccessStore& store, const Knock& knock, const Surfaces& granted,
                           bool authority) {
  const auto rules = approval_rules(knock, granted);
  const AccessRule* widening = machine_rule(rules);
  // Only a rule that admits a whole machine asks anything more of the approver, and the engine
  // room's authority already covers it.
  if (authority || !widening) return {};
  std::vector<std::string_view> surfaces(widening->surfaces.begin(), widening->surfaces.end());
  // A rule without surfaces covers all of them, so each one in the table has to be checked. The
  // views borrow from `rules` and the table, and a single surface that may not be granted forbids
  // the whole approval.
  if (surfaces.empty()) {
    for (const auto& row : surface::table()) surfaces.push_back(row.name);
  }
  for (const std::string_view name : surfaces) {
    if (!store.may_grant_node_subject(knock.target, name))
      return {ApprovalForm::Kind::forbidden, {}};
  }
  return {ApprovalForm::Kind::needs_admit_node, knock.knocker_node};
}

Result<Approved, ErrorOf<ApprovalFault>> approve_knock(const Home& home,
                                                       const KnockApproval& approval) {
  using enum ApprovalFault;
  auto knocks = KnockStore::lock(home);
  if (!knocks) return refuse(knocks_unreadable, knocks.error().text);
  const Knock* answerable = (*knocks)->answerable(approval.id, approval.now_ms);
  if (!answerable) return refuse(not_answerable, {});
  // A copy, taken before the stored knock is marked: the knock that is returned keeps its earlier
  // state.
  Approved approved{.knock = *answerable};
  const Surfaces granted = approval.surfaces.value_or(approved.knock.surfaces);
  // Surfaces taken from the knock itself cannot exceed it, so only a list that the approver gave
  // is checked.
  if (approval.surfaces) {
    if (auto surface = unasked(approved.knock, granted)) return refuse(not_requested, *surface);
  }

  auto access = AccessStore::lock(home);
  if (!access) return refuse(access_unreadable, access.error().text);
  // A refused rule does not stop those after it. If several are refused, `reason` keeps the text
  // of the last.
  for (const AccessRule& rule : approval_rules(approved.knock, granted)) {
    const auto applied = (*access)->apply_mutation(
        {rule, approved.knock.target},
        {.engine_room = approval.authority, .admit_node = approval.admit_node});
    // An empty list would join to an empty string, so the grant of everything is spelled out.
    const std::string shown =
        rule.surfaces.empty() ? "every surface" : text::join(rule.surfaces, ", ");
    if (applied) {
      approved.outcome.granted.push_back(shown);
    } else {
      approved.outcome.pending.push_back(shown);
      approved.reason = applied.error().text;
    }
  }
  const ApprovalForm form = approval_form(**access, approved.knock, granted, approval.authority);
  approved.outcome.authority = form.kind == ApprovalForm::Kind::needs_admit_node
                                   ? "an approval carrying --admit-node"
                                   : "the engine room";
  // This is a success whose outcome says not_approved; nothing has been saved and the knock keeps
  // waiting.
  if (!approved.granted_any()) return approved;

  if (const auto saved = access->save(); !saved) return refuse(access_unsaved, saved.error().text);
  // After a partial approval the rules granted are saved but the knock stays pending, so that the
  // rest can still be answered. The knock is looked up again because the one in `approved` is a
  // copy.
  if (approved.outcome.classify() == ApproveOutcome::Kind::approved) {
    (*knocks)->answerable(approval.id, approval.now_ms)->approve();
    if (const auto saved = knocks->save(); !saved) return refuse(knock_unsaved, saved.error().text);
  }
  // Reached after a partial approval too. A way back that cannot be opened shows only as `two_way`
  // being false, not as an error.
  approved.two_way = open_reverse(*access, *knocks, approved.knock);
  return approved;
}

}  // namespace kiv::trust
