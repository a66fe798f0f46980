// Installing an adapter is its first update: what its [update] avenue calls for once it is added.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/text/result.h"
#include "core/adapter/update_table.h"

namespace kiv::adapter {

enum class SkipReason {
  unverifiable_delegated,
  delegated_missing_command,
  file_pull_missing_key,
  no_payload,
  gh_release_managed,
};

// "NoPayload".
std::string_view display_name(SkipReason reason);

// The adapter's own updater is to be run.
struct Delegate {
  std::string command;
};

using InstallPlan = std::variant<SkipReason, Delegate>;

// Fails when the avenue can never work, because its signing key is no key.
Result<InstallPlan> plan_install(const Update& update);

}  // namespace kiv::adapter
