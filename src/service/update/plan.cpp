/*
 * Joins the checks of release.cpp to a decision. For the program's own releases, the signed
 * metadata and then the artifact are verified, and classify compares the signed compatibility
 * numbers with the running build's. For adapters, the update avenue picks the outcome, and a
 * pulled file is checked against the adapter's own signing key. Failed checks come back as a
 * RejectReason, either as the error of Checked or inside a Rejected outcome.
 */
#include "service/update/plan.h"

#include <fmt/format.h>

#include "base/text/quote.h"

namespace kiv::update {

std::string_view class_name(UpdateClass update_class) {
  switch (update_class) {
    case UpdateClass::BrainOnly: return "BrainOnly";
    case UpdateClass::BrokerCompatible: return "BrokerCompatible";
    case UpdateClass::BrokerBreaking: return "BrokerBreaking";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator is left out of the switch.
  return "BrainOnly";
}

std::string_view skip_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::UnverifiableDelegated: return "UnverifiableDelegated";
    case SkipReason::DelegatedMissingCommand: return "DelegatedMissingCommand";
    case SkipReason::FilePullMissingKey: return "FilePullMissingKey";
    case SkipReason::NoPayload: return "NoPayload";
    case SkipReason::GhReleaseManaged: return "GhReleaseManaged";
  }
  return "NoPayload";
}

// The ABI is compared first and any difference counts, up or down; for the IPC version only a
// lower number matters. With {1, 1} running, (5, 0) is BrokerBreaking, (0, 1) is BrokerCompatible
// and (2, 1) is BrainOnly.
UpdateClass classify(const RunningBuild& running, std::uint32_t brain_ipc_version,
                     std::uint32_t broker_resource_abi) {
  if (broker_resource_abi != running.broker_resource_abi) return UpdateClass::BrokerBreaking;
  if (brain_ipc_version < running.brain_ipc_version) return UpdateClass::BrokerCompatible;
  return UpdateClass::BrainOnly;
}

Checked<UpdatePlan> plan_verified(const RunningBuild& running, const SignedRelease& release,
                                  ByteView artifact, const VerifyPolicy& policy) {
  const auto meta = KIV_TRY(verify_metadata(release, policy));
  // The digest to compare with comes out of meta, so the metadata has to pass first.
  KIV_TRY(verify_artifact(meta, artifact));
  return UpdatePlan{meta.brain_ipc_version, meta.broker_resource_abi,
                    classify(running, meta.brain_ipc_version, meta.broker_resource_abi)};
}

Checked<UpdatePlan> plan_verified_update_set(const RunningBuild& running,
                                             const SignedUpdateSet& set, std::string_view triple,
                                             ByteView artifact, const VerifyPolicy& policy) {
  const auto meta = KIV_TRY(verify_update_set_metadata(set, policy));
  // Points into meta and is valid only while meta lives. The numbers are read per platform, so two
  // triples of one set may be classed differently.
  const auto* entry = KIV_TRY(meta.artifact_for(triple));
  KIV_TRY(verify_update_set_artifact(meta, triple, artifact));
  return UpdatePlan{entry->brain_ipc_version, entry->broker_resource_abi,
                    classify(running, entry->brain_ipc_version, entry->broker_resource_abi)};
}

// Gives a one-line form with quoted strings, which the tests compare by prefix. The last branch
// takes whatever is not named above it, so a new alternative needs its own branch.
std::string AdapterUpdateOutcome::diagnostic() const {
  using namespace adapter_outcome;
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Verified>) {
          const auto& m = o.meta;
          return fmt::format(
              "Verified(ReleaseMetadata {{ version: {}, channel: {}, expires_at_ms: {}, "
              "key_id: {}, artifact_sha256: {}, brain_ipc_version: {}, broker_resource_abi: {}, "
              "product_version: {} }})",
              m.version, text::quote(m.channel), m.expires_at_ms, text::quote(m.key_id),
              text::quote(m.artifact_sha256), m.brain_ipc_version, m.broker_resource_abi,
              text::quote(m.product_version));
        } else if constexpr (std::is_same_v<T, Delegate>) {
          return "Delegate(" + text::quote(o.command) + ")";
        } else if constexpr (std::is_same_v<T, Rejected>) {
          return "Rejected(" + o.reason.diagnostic() + ")";
        } else {
          return fmt::format("Skipped({})", skip_name(o.reason));
        }
      },
      what);
}

AdapterUpdateOutcome plan_adapter_update(const adapter::Update& update,
                                         const std::optional<AdapterUpdatePayload>& payload) {
  using namespace adapter_outcome;
  switch (update.avenue) {
    case adapter::UpdateAvenue::delegated:
      if (!update.self_verifies) return {Skipped{SkipReason::UnverifiableDelegated}};
      if (!update.command) return {Skipped{SkipReason::DelegatedMissingCommand}};
      return {Delegate{*update.command}};
    case adapter::UpdateAvenue::file_pull: {
      if (!update.signing_key) return {Skipped{SkipReason::FilePullMissingKey}};
      // Parsed before the payload is looked at, so an unusable key is reported as Rejected even
      // when there is nothing to install.
      const auto key = parse_verifying_key(*update.signing_key);
      if (!key) return {Rejected{key.error()}};
      if (!payload) return {Skipped{SkipReason::NoPayload}};
      // Checks the signature alone: channel, expiry and version are not compared with any policy,
      // so an old release by the same author still passes.
      auto meta = verify_signature(payload->release, *key);
      if (!meta) return {Rejected{meta.error()}};
      if (auto digest = verify_artifact(*meta, payload->artifact); !digest) {
        return {Rejected{digest.error()}};
      }
      return {Verified{*std::move(meta)}};
    }
    case adapter::UpdateAvenue::gh_release: return {Skipped{SkipReason::GhReleaseManaged}};
  }
  return {Skipped{SkipReason::NoPayload}};
}

}  // namespace kiv::update
