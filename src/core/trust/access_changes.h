// The access commands' changes to the access store, each in one locked step: the store is read,
// changed and saved, and comes back as it stands after the change, for the notices that follow.
#pragma once

#include <optional>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/access_store.h"

namespace kiv::trust {

// Where it stopped. Until the store is saved nothing is written.
enum class AccessFault {
  unreadable,
  refused,  // The rule may not be written by this caller.
  unsaved,
};
template <class T>
using AccessResult = Result<T, ErrorOf<AccessFault>>;

struct RuleChange {
  MutationEffect effect = MutationEffect::unchanged;  // Unchanged: nothing was written.
  AccessStore before;
  AccessStore after;
};

// Adds, replaces or removes one rule.
AccessResult<RuleChange> change_rule(const Home& home, const RuleMutation& mutation,
                                     MutationAuthority authority);

// Writes a rule that admits a machine, and closes the endpoint if it had no mode of its own. None,
// with nothing written, when both were so already.
AccessResult<std::optional<AccessStore>> admit_machine(const Home& home,
                                                       const RuleMutation& mutation,
                                                       MutationAuthority authority);

// Takes out the rules that admit the node to the endpoint. None, with nothing written, when no
// rule did.
AccessResult<std::optional<AccessStore>> revoke_machine(const Home& home, std::string_view endpoint,
                                                        std::string_view node);

// Drops the endpoint's rules and modes, so that the node's decide for it. False, with nothing
// written, when it had none.
AccessResult<bool> open_endpoint(const Home& home, std::string_view endpoint);

}  // namespace kiv::trust
