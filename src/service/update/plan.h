// Turns verified releases into decisions: whether restarting the brain on a new executable is
// enough, and how an adapter is brought up to date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/text/bytes.h"
#include "core/adapter/update_table.h"
#include "service/update/release.h"

namespace kiv::update {

enum class UpdateClass { BrainOnly, BrokerCompatible, BrokerBreaking };
std::string_view class_name(UpdateClass update_class);

struct RunningBuild {
  std::uint32_t brain_ipc_version = 1;
  std::uint32_t broker_resource_abi = 1;
};
// What this build speaks.
inline constexpr RunningBuild this_build{};

struct UpdatePlan {
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  UpdateClass update_class = UpdateClass::BrainOnly;
};

UpdateClass classify(const RunningBuild& running, std::uint32_t brain_ipc_version,
                     std::uint32_t broker_resource_abi);

Checked<UpdatePlan> plan_verified(const RunningBuild& running, const SignedRelease& release,
                                  ByteView artifact, const VerifyPolicy& policy);
Checked<UpdatePlan> plan_verified_update_set(const RunningBuild& running,
                                             const SignedUpdateSet& set, std::string_view triple,
                                             ByteView artifact, const VerifyPolicy& policy);

enum class SkipReason {
  UnverifiableDelegated,
  DelegatedMissingCommand,
  FilePullMissingKey,
  NoPayload,
  GhReleaseManaged,
};
std::string_view skip_name(SkipReason reason);

struct AdapterUpdatePayload {
  SignedRelease release;
  std::string artifact;
};

namespace adapter_outcome {
struct Verified {
  ReleaseMetadata meta;
};
struct Delegate {
  std::string command;
};
struct Rejected {
  RejectReason reason;
};
struct Skipped {
  SkipReason reason;
};
}  // namespace adapter_outcome

struct AdapterUpdateOutcome {
  std::variant<adapter_outcome::Verified, adapter_outcome::Delegate, adapter_outcome::Rejected,
               adapter_outcome::Skipped>
      what;
  std::string diagnostic() const;
};

// An adapter is trusted only through its author's own key, never through the release keys.
AdapterUpdateOutcome plan_adapter_update(const adapter::Update& update,
                                         const std::optional<AdapterUpdatePayload>& payload);

}  // namespace kiv::update
