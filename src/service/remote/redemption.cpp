/*
 * Spends an invite code and writes the access it grants. redeem_code locks the knock store, claims
 * the code, turns away a refused claim or the code's own target, and hands the rest to
 * grant_and_spend. That one locks the access store as well, saves the granted rules, consumes the
 * code, settles any reverse grants and saves the knock store last. The outcome comes back as a
 * RedeemResult whose kind names the step that ended it.
 */
#include "service/remote/redemption.h"

#include <utility>

#include "core/context/context_store.h"
#include "core/trust/access_store.h"
#include "core/trust/knock_code.h"
#include "core/trust/node_key.h"

namespace kiv::remote {
namespace {

using Kind = RedeemResult::Kind;

RedeemResult failure(Kind kind, std::string text) {
  RedeemResult result;
  result.kind = kind;
  result.text = std::move(text);
  return result;
}

// Writes what the code grants, and then the way back that the presenter asked for.
RedeemResult grant_and_spend(const Home& home, json::Locked<trust::KnockStore>& knocks,
                             const trust::CodeClaim& claim, const RedeemRequest& request) {
  RedeemResult result;
  // Copied while the code is still unspent. The lookup needs no check, as the claim on this code
  // succeeded under the same lock.
  result.code = *knocks->find_code(claim.code);
  auto access = trust::AccessStore::lock(home);
  if (!access) return failure(Kind::access_degraded, access.error().text);

  const trust::RedemptionGrant grant = trust::redemption_grant(result.code, request.redeemer);
  // The rules go into the loaded store and are written together by the save below, so a refusal at
  // the second of two returns before that save.
  for (const trust::AccessRule& rule : grant.rules) {
    const auto applied = (*access)->apply_mutation({rule, grant.target}, grant.authority);
    if (!applied) return failure(Kind::access_refused, applied.error().text);
  }
  // Access is saved before the code is consumed. If the save fails, the code has not been spent on
  // rules that were never written.
  if (const auto saved = access->save(); !saved)
    return failure(Kind::access_unsaved, saved.error().text);
  if (!knocks->consume_claim(claim)) return failure(Kind::raced, "");

  bool reverse_requested = false;
  const std::string& party = request.redeemer.key();
  if (request.opens_own_side) {
    // Entered under the same code and party that consume_redeemed is called with next.
    knocks->arm_mutual({.kind = trust::PreAuthKey::code,
                        .key_id = claim.code,
                        .owner = party,
                        .subject = result.code.target,
                        .surfaces = result.code.surfaces});
  }
  for (trust::ReverseDue& due : knocks->consume_redeemed(claim.code, party, result.code.surfaces)) {
    // A request for the reverse way is passed back to the caller and opens nothing here; the other
    // dues are applied to the access store at once.
    if (due.side == trust::PreAuthSide::requests_reverse) {
      reverse_requested = true;
      result.requested.push_back(std::move(due.grant));
      continue;
    }
    const auto mutation =
        trust::reverse_mutation(due.grant, trust::Provenance::code_redeem, result.code.tier);
    // A reverse grant that is refused is left out of the result, and the redemption itself still
    // stands.
    if ((*access)->apply_mutation(mutation, {.engine_room = true}))
      result.opened.push_back(std::move(due.grant));
  }
  // The second save is needed only when a reverse grant was applied. If it fails, the list is
  // emptied, so that opened names nothing that was not written.
  if (!result.opened.empty() && !access->save()) result.opened.clear();
  // Lets a repeat of the same record find this exchange in redeem_code and be answered by echo,
  // although its claim is then refused.
  if (!request.rec_id.empty()) {
    knocks->record_consumed_exchange(
        {claim.code, request.rec_id, party, request.redeemer.node, reverse_requested});
  }
  const auto saved = knocks.save();
  // The rules are already saved by now, so a failure here still counts as granted.
  result.kind = saved ? Kind::redeemed : Kind::knock_unsaved;
  if (!saved) result.text = saved.error().text;
  return result;
}

// A code lets someone else in to its target: the target itself, on the node that minted it, would
// only spend it on a rule that admits it to itself.
bool presented_by_its_target(const Home& home, const trust::KnockCode& code,
                             const trust::Redeemer& redeemer) {
  // The key alone is not enough: the same key presented from another node may redeem. If this
  // node's own id cannot be read, the answer is false and the redemption goes ahead.
  if (redeemer.key() != code.target) return false;
  const auto own = trust::own_node_hex(home);
  return own && own->str() == redeemer.node;
}

}  // namespace

RedeemResult redeem_code(const Home& home, const RedeemRequest& request) {
  auto knocks = trust::KnockStore::lock(home);
  if (!knocks) return failure(Kind::knock_degraded, knocks.error().text);
  const auto claim = (*knocks)->claim_code(request.code, request.redeemer, request.now_ms);
  if (!claim) {
    RedeemResult refused;
    refused.refusal = claim.error();
    const auto* exchange =
        (*knocks)->consumed_by_same_exchange(request.code, request.rec_id, request.redeemer);
    // An empty record id names no exchange, so it must not earn an echo even if the lookup finds
    // one.
    if (exchange && !request.rec_id.empty()) {
      refused.echo = *exchange;
      refused.code = *(*knocks)->find_code(request.code);
    }
    // The arrival is kept, so that guessing at codes uses up the hour's allowance.
    std::ignore = knocks->save();
    return refused;
  }
  const trust::KnockCode& code = *(*knocks)->find_code(claim->code);
  // Asked after the claim but before anything is consumed, which leaves the code for someone else.
  // The save keeps the attempt on record.
  if (presented_by_its_target(home, code, request.redeemer)) {
    RedeemResult own = failure(Kind::own_code, "");
    own.code = code;
    std::ignore = knocks->save();
    return own;
  }
  return grant_and_spend(home, *knocks, *claim, request);
}

std::string_view refusal_reason(trust::ClaimRefusal refusal) {
  // There is no default, and falling out of the switch is undefined behaviour, so a new refusal
  // needs a case here. Unknown and expired share one text, which does not tell the presenter which
  // it was.
  switch (refusal) {
    case trust::ClaimRefusal::unknown:
    case trust::ClaimRefusal::expired: return "that code is not valid (unknown or expired)";
    case trust::ClaimRefusal::consumed:
      return "that code has already been used — codes are single-use";
    case trust::ClaimRefusal::rate_limited:
      return "too many redemption attempts from this machine in the last hour";
  }
  std::unreachable();
}

Result<mail::Imparted> impart_note(const Home& home, const EndpointId& owner,
                                   std::string_view subject, std::string_view text,
                                   std::uint64_t now_ms) {
  const auto store =
      KIV_TRY(with_context("context store", context::ContextStore::open_or_init(home)));
  return mail::impart_knock_monic(store, owner, subject, text, now_ms);
}

}  // namespace kiv::remote
