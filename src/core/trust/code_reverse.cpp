/*
 * Handles the two steps around the redemption of a code: arming stores a pre-authorisation under
 * the code, and settling later disarms or consumes it. The steps share nothing in memory; the
 * knock store on disk links them by the code. Only an accepted answer can go on to the access
 * store.
 */
#include "core/trust/code_reverse.h"

#include <algorithm>

#include "core/trust/access_store.h"
#include "core/trust/knock_store.h"

namespace kiv::trust {

Result<Result<>> arm_code_reverse(const Home& home, std::string_view code, std::string_view owner) {
  auto knocks = KIV_TRY(KnockStore::lock(home));
  knocks->arm_mutual(
      {.kind = PreAuthKey::code, .key_id = std::string(code), .owner = std::string(owner)});
  return Result<Result<>>(std::in_place, knocks.save());
}

Result<ReverseSettled> settle_code_reverse(const Home& home, const CodeAnswer& answer) {
  auto knocks = KIV_TRY(KnockStore::lock(home));
  ReverseSettled settled;
  if (!answer.accepted) {
    knocks->disarm_mutual(PreAuthKey::code, answer.code);
    std::ignore = knocks.save();
    return settled;
  }
  // A node's own code names that node as its target.
  const auto target_tier = answer.target == answer.node ? TargetTier::node : TargetTier::endpoint;
  // Comes before the access store is opened, so the pre-authorisation is used up even when no rule
  // can be written.
  const auto due = knocks->consume_redeemed(answer.code, answer.target, answer.granted);
  const auto opens = [](const ReverseDue& d) { return d.side == PreAuthSide::opens_own_side; };
  if (std::ranges::any_of(due, opens)) {
    auto access = AccessStore::lock(home);
    if (!access) {
      settled.access_unreadable = true;
    } else {
      for (const ReverseDue& reverse : due) {
        if (!opens(reverse)) continue;
        const auto mutation = reverse_mutation(reverse.grant, Provenance::code_redeem, target_tier);
        // The call stands left of `||` so that it runs for each entry; on the right, the first
        // success would skip the rest.
        settled.opened = (*access)->apply_mutation(mutation, {.engine_room = true}).has_value() ||
                         settled.opened;
      }
      // Saves only if a rule was applied, and a failed save turns the result back to false.
      settled.opened = settled.opened && access->save().has_value();
    }
  }
  std::ignore = knocks.save();
  return settled;
}

}  // namespace kiv::trust
