#include "service/update/apply.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/os/atomic_write.h"
#include "base/os/fd.h"
#include "base/os/file.h"
#include "base/text/utf8.h"
#include "link/ipc/broker_client.h"
#include "link/ipc/daemon_control.h"

namespace kiv::update {
namespace {

std::optional<ApplyStagedOutcome> gate(const ReleaseCache& cache, std::uint64_t version,
                                       const std::string& product_version) {
  const auto state = cache.applied_state();
  if (state) {
    if (const auto* rolled = std::get_if<RolledBackRecord>(&*state);
        rolled && rolled->quarantine_version == version) {
      return applied::Quarantined{version};
    }
  }
  const auto* pending = state ? std::get_if<AppliedPending>(&*state) : nullptr;
  const auto promoted = cache.applied_version();
  if ((pending && pending->version >= version) || (promoted && *promoted >= version)) {
    return applied::AlreadyApplied{version, product_version};
  }
  return std::nullopt;
}

// The error's text already says which file it was.
Result<std::string> load_staged_artifact(const ReleaseCache& cache, const StagedUpdate& staged) {
  if (staged.kind == StagedUpdate::Kind::set) {
    auto bytes = cache.load_artifact_for_platform(this_triple);
    if (!bytes) return fail("staged artifact for {}: {}", this_triple, bytes.error());
    return bytes;
  }
  auto bytes = cache.load_artifact();
  if (!bytes) return fail("staged artifact: {}", bytes.error());
  return bytes;
}

Checked<UpdatePlan> plan_staged(const StagedUpdate& staged, const VerifyPolicy& policy,
                                std::string_view artifact) {
  if (staged.kind == StagedUpdate::Kind::set) {
    return plan_verified_update_set(this_build, staged.signed_release, this_triple, artifact,
                                    policy);
  }
  return plan_verified(this_build, staged.signed_release, artifact, policy);
}

std::string file_name_of(const Path& exe_path) {
  const std::string name = exe_path.filename().string();
  return text::is_valid_utf8(name) ? name : "kiv-binary";
}

Result<> sync_directory(const Path& directory) {
  const os::Fd dir = KIV_TRY(os::open_file(directory, O_RDONLY | O_DIRECTORY));
  return os::checked(::fsync(dir.get()));
}

Result<> link_aside(const Path& exe_path, const Path& aside) {
  std::ignore = os::remove_file_if_present(aside);
  if (::link(exe_path.c_str(), aside.c_str()) == 0) return {};
  // Where the link is refused: the copy may come back in the executable's place, with its mode.
  const os::FileInfo executable = KIV_TRY(os::file_info(exe_path));
  return os::copy_file(exe_path, aside, executable.mode);
}

}  // namespace

Prepared prepare_apply(const ReleaseCache& cache, const Path& keys_path) {
  const auto staged = cache.staged_update();
  if (!staged) return ApplyStagedOutcome{applied::NothingStaged{}};
  const std::uint64_t version = staged->version().value_or(0);
  const std::string product_version = staged->product_version().value_or("");
  if (auto early = gate(cache, version, product_version)) return *early;

  const VerifyPolicy policy = VerifyPolicy::load_from(keys_path, 0, wall_ms());
  if (policy.keys.empty()) {
    return ApplyStagedOutcome{
        applied::Rejected{"release-keys.json unprovisioned (no trusted keys)"}};
  }
  if (staged->kind == StagedUpdate::Kind::single) {
    const auto platform = cache.staged_platform();
    if (!platform) {
      return ApplyStagedOutcome{applied::Rejected{
          "staged single release has no platform stamp — refusing a platform-blind single; "
          "re-fetch with `kiv update fetch` (stages a platform-safe update set)"}};
    }
    if (*platform != this_triple) {
      return ApplyStagedOutcome{applied::Rejected{fmt::format(
          "staged single targets platform {}, not this node's {} — re-fetch with `kiv update "
          "fetch` (platform-safe update set)",
          *platform, this_triple)}};
    }
  }
  auto artifact = load_staged_artifact(cache, *staged);
  if (!artifact) return ApplyStagedOutcome{applied::Failed{artifact.error().text}};
  const auto plan = plan_staged(*staged, policy, *artifact);
  if (!plan) return ApplyStagedOutcome{applied::Rejected{plan.error().diagnostic()}};
  if (plan->update_class != UpdateClass::BrainOnly) {
    return ApplyStagedOutcome{applied::Refused{plan->update_class}};
  }
  return PreparedApply{product_version, *std::move(artifact), version};
}

Result<> swap_and_record(const ReleaseCache& cache, const Path& exe_path, std::uint64_t version,
                         std::string_view artifact) {
  const std::string name = file_name_of(exe_path);
  const Path directory = exe_path.parent_path();
  const Path aside = directory / fmt::format("{}.old-{}", name, version);
  const Path incoming = directory / fmt::format(".{}.incoming-{}", name, ::getpid());

  const auto written = os::atomic_write(incoming, artifact, {.durable = true, .mode = 0755});
  if (!written) return fail("land new binary: {}", written.error());
  if (const auto linked = link_aside(exe_path, aside); !linked) {
    std::ignore = os::remove_file(incoming);
    return fail("step current binary aside: {}", linked.error());
  }
  if (const auto renamed = os::rename(incoming, exe_path); !renamed) {
    std::ignore = os::remove_file(incoming);
    return fail("land new binary (rolled back): {}", renamed.error());
  }
  std::ignore = sync_directory(directory);

  const auto recorded = cache.record_applied_state(
      AppliedPending{version, aside.string(), wall_ms(), cache.applied_version()});
  if (!recorded) {
    std::ignore = os::rename(aside, exe_path);
    return fail("record the pending apply (rolled back): {}", recorded.error());
  }
  std::ignore = cache.record_last_outcome("apply-pending");
  return {};
}

ApplyStagedOutcome apply_staged(const ReleaseCache& cache, const Path& keys_path,
                                const Path& exe_path, std::string_view broker_socket) {
  auto prepared = prepare_apply(cache, keys_path);
  if (auto* early = std::get_if<ApplyStagedOutcome>(&prepared)) return *early;
  auto& apply = std::get<PreparedApply>(prepared);

  auto broker = ipc::connect_retry(broker_socket);
  if (!broker) return applied::Failed{fmt::format("broker connect: {}", broker.error())};
  if (auto swapped = swap_and_record(cache, exe_path, apply.version, apply.artifact); !swapped) {
    return applied::Failed{swapped.error().text};
  }
  const auto honored = broker->request_brain_restart();
  if (!honored) {
    return applied::Failed{fmt::format(
        "binary swapped to v{}, but the brain-restart trigger failed: {} — the broker and every "
        "hosted endpoint are intact; retry `kiv update apply` (an older broker that predates the "
        "restart verb needs a one-time manual daemon restart to run the new code)",
        apply.version, honored.error())};
  }
  if (!*honored) return applied::NotRestarted{apply.version, apply.product_version};
  return applied::Restarted{apply.version, apply.product_version};
}

ApplyStagedOutcome apply_staged_daemonless(const ReleaseCache& cache, const Path& keys_path,
                                           const Path& exe_path) {
  auto prepared = prepare_apply(cache, keys_path);
  if (auto* early = std::get_if<ApplyStagedOutcome>(&prepared)) return *early;
  auto& apply = std::get<PreparedApply>(prepared);
  if (auto swapped = swap_and_record(cache, exe_path, apply.version, apply.artifact); !swapped) {
    return applied::Failed{swapped.error().text};
  }
  return applied::Swapped{apply.version, apply.product_version};
}

}  // namespace kiv::update
