/*
 * Makes each change by locking the store, altering it in memory and saving it, then returns a copy
 * for use after the lock is gone. The helpers mark an error with the stage it came from, and
 * KIV_TRY returns it at once, so a refused change never reaches the save.
 */
#include "core/trust/access_changes.h"

#include <utility>

namespace kiv::trust {
namespace {

using Fault = ErrorOf<AccessFault>;

Result<json::Locked<AccessStore>, Fault> locked(const Home& home) {
  auto store = AccessStore::lock(home);
  if (!store) return fail(Fault{AccessFault::unreadable, std::move(store.error().text)});
  return std::move(*store);
}

Result<void, Fault> saved(json::Locked<AccessStore>& store) {
  if (auto done = store.save(); !done) return fail(Fault{AccessFault::unsaved, done.error().text});
  return {};
}

Result<MutationEffect, Fault> applied(AccessStore& store, const RuleMutation& mutation,
                                      MutationAuthority authority) {
  auto effect = store.apply_mutation(mutation, authority);
  if (!effect) return fail(Fault{AccessFault::refused, std::move(effect.error().text)});
  return *effect;
}

}  // namespace

AccessResult<RuleChange> change_rule(const Home& home, const RuleMutation& mutation,
                                     MutationAuthority authority) {
  auto store = KIV_TRY(locked(home));
  // Copied now because apply_mutation alters the store in place.
  RuleChange change{.before = *store};
  change.effect = KIV_TRY(applied(*store, mutation, authority));
  if (change.effect != MutationEffect::unchanged) KIV_TRY(saved(store));
  change.after = *store;
  return change;
}

AccessResult<std::optional<AccessStore>> admit_machine(const Home& home,
                                                       const RuleMutation& mutation,
                                                       MutationAuthority authority) {
  auto store = KIV_TRY(locked(home));
  const MutationEffect effect = KIV_TRY(applied(*store, mutation, authority));
  // Tried even when the rule was already there: an endpoint that has the rule but no mode still
  // gets closed, and that alone is reason to save. A mutation without an endpoint has none to
  // close.
  const bool restricted = mutation.endpoint && store->restrict_if_unset(*mutation.endpoint);
  if (effect == MutationEffect::unchanged && !restricted) return std::nullopt;
  KIV_TRY(saved(store));
  return *store;
}

AccessResult<std::optional<AccessStore>> revoke_machine(const Home& home, std::string_view endpoint,
                                                        std::string_view node) {
  auto store = KIV_TRY(locked(home));
  if (!store->revoke(endpoint, node)) return std::nullopt;
  KIV_TRY(saved(store));
  return *store;
}

AccessResult<bool> open_endpoint(const Home& home, std::string_view endpoint) {
  auto store = KIV_TRY(locked(home));
  if (!store->open(endpoint)) return false;
  KIV_TRY(saved(store));
  return true;
}

}  // namespace kiv::trust
