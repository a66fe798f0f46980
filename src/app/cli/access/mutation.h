// The one path that adds or removes an access rule about a subject, on an endpoint's list or on
// the node's: it builds the rule, has the trust floor change the store (trust::change_rule), says
// what changed and how to undo it, and gives the notices that the change calls for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/cli/access/rule_words.h"
#include "core/home/home.h"
#include "core/trust/access_changes.h"
#include "core/trust/access_store.h"

namespace kiv::cli {

struct TupleMutation {
  std::optional<std::string> endpoint;  // None for the node's own list.
  bool authority = false;               // The caller may write the node tier and admit machines.
  bool remove = false;
  RuleWords words;  // With the node as typed.
  bool admit_node = false;
  bool node_tier = false;  // The node's seat, `kiv node access`, is asking.
};

// The exit status.
int tuple_mutation(const Home& home, TupleMutation request);

// The two lines of a store that cannot be read, on standard error; gives the exit status.
int refuse_degraded(const Error& degraded);
// The lines of a change to the store that did not happen; gives the exit status.
int refuse_access_change(const ErrorOf<trust::AccessFault>& fault);

}  // namespace kiv::cli
