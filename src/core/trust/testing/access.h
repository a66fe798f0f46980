// Access policy for tests: add_rule(home, "bob", deny(Subject::node(key), {"MSG"})).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/os/testing/results.h"
#include "core/trust/access_store.h"

namespace kiv::trust::testing {

inline AccessRule allow(Subject subject, Surfaces surfaces = {},
                        OriginQualifier origin = OriginQualifier::any) {
  return {.subject = std::move(subject), .surfaces = std::move(surfaces), .origin = origin};
}

inline AccessRule deny(Subject subject, Surfaces surfaces = {},
                       OriginQualifier origin = OriginQualifier::any) {
  AccessRule rule = allow(std::move(subject), std::move(surfaces), origin);
  rule.decision = RuleDecision::deny;
  return rule;
}

// Calls `change(AccessStore&)` and saves.
void change_access(const Home& home, auto change) {
  auto access = os::testing::must(AccessStore::lock(home));
  change(*access);
  os::testing::must(access.save());
}

// To an endpoint's list or, with none, to the node's.
inline void add_rule(const Home& home, const std::optional<std::string>& endpoint,
                     const AccessRule& rule) {
  change_access(home, [&](AccessStore& store) {
    os::testing::must(store.apply_mutation({rule, endpoint}, {.engine_room = true}));
  });
}

}  // namespace kiv::trust::testing
