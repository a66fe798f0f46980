#include "core/adapter/install_plan.h"

#include <utility>

#include "core/protocol/identity.h"

namespace kiv::adapter {

std::string_view display_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::unverifiable_delegated: return "UnverifiableDelegated";
    case SkipReason::delegated_missing_command: return "DelegatedMissingCommand";
    case SkipReason::file_pull_missing_key: return "FilePullMissingKey";
    case SkipReason::no_payload: return "NoPayload";
    case SkipReason::gh_release_managed: return "GhReleaseManaged";
  }
  std::unreachable();
}

Result<InstallPlan> plan_install(const Update& update) {
  switch (update.avenue) {
    case UpdateAvenue::delegated:
      if (!update.self_verifies) return SkipReason::unverifiable_delegated;
      if (!update.command) return SkipReason::delegated_missing_command;
      return Delegate{*update.command};
    case UpdateAvenue::file_pull:
      if (!update.signing_key) return SkipReason::file_pull_missing_key;
      if (const auto key = protocol::PublicKey::from_hex(*update.signing_key); !key) {
        return fail(with_context("unusable [update] signing_key", key.error()));
      }
      return SkipReason::no_payload;
    case UpdateAvenue::gh_release: return SkipReason::gh_release_managed;
  }
  std::unreachable();
}

}  // namespace kiv::adapter
