#include "app/daemon/autostart.h"

#include "base/os/output.h"
#include "core/adapter/profiles.h"
#include "core/home/daemon_config.h"
#include "core/trust/engine_room.h"
#include "core/trust/host_label.h"
#include "link/ipc/socket_names.h"
#include "service/hosting/harness_launch.h"

namespace kiv::daemon {
namespace {

constexpr int launch_attempts = 3;
constexpr std::chrono::milliseconds attempt_pause{750};

// These two fail with the reason to skip the entry.

Result<EndpointId> saved_id(const home::StartupEndpoint& saved) {
  if (const auto refusal = trust::reserved_id_refusal(saved.id)) {
    return fail(
        "{} Remove this startup default (`kiv endpoint auto-start <id> --off`) — it was written "
        "before the reserved id was enforced.",
        *refusal);
  }
  return EndpointId::parse(saved.id);
}

Result<adapter::RegisteredAdapter> saved_harness(const Home& home, std::string_view option) {
  constexpr std::string_view advice = "set it again with `kiv endpoint auto-start <id>`";
  auto resolved = adapter::resolve_option(home, option);
  if (!resolved) {
    return fail("saved adapter '{}' unresolvable ({}) — {}", option, resolved.error(), advice);
  }
  if (resolved->manifest.adapter.kind != adapter::AdapterKind::harness) {
    return fail("saved adapter '{}' is not a harness adapter — {}", option, advice);
  }
  return *std::move(resolved);
}

Result<ipc::Spawned> launch_with_retries(const Home& home, const hosting::HarnessLaunch& launch) {
  for (int attempt = 1;; ++attempt) {
    auto spawned = hosting::launch_harness_brokered_in(ipc::broker_socket_name(home), launch);
    if (spawned || attempt == launch_attempts) return spawned;
    os::sleep_for(attempt_pause);
  }
}

// Fails with the reason why no launch was tried.
Result<> replay(const Home& home, const home::StartupEndpoint& saved) {
  const EndpointId id = KIV_TRY(saved_id(saved));
  const adapter::RegisteredAdapter harness = KIV_TRY(saved_harness(home, saved.adapter));
  const hosting::HarnessLaunch launch{.endpoint = id,
                                      .adapter = saved.adapter,
                                      .session_id = hosting::mint_session_id(),
                                      .manifest = harness.manifest,
                                      .cwd = saved.cwd,
                                      .adapter_dir = harness.record.source_dir,
                                      .node_label = trust::os_hostname()};
  if (const auto spawned = launch_with_retries(home, launch)) {
    os::report("ENDPOINT_AUTOSTART:{} adapter={} session={} pid={} (startup default)", id,
               saved.adapter, launch.session_id,
               spawned->pid ? fmt::to_string(*spawned->pid) : "-");
  } else {
    os::report(
        "ENDPOINT_AUTOSTART_FAIL:{}: {} — continuing (a saved default never blocks daemon start or "
        "other replays)",
        id, spawned.error());
  }
  return {};
}

}  // namespace

void replay_startup_endpoints(const Home& home) {
  for (const home::StartupEndpoint& saved : home::DaemonConfig::load(home).startup_endpoints) {
    if (const auto tried = replay(home, saved); !tried) {
      os::report("ENDPOINT_AUTOSTART_SKIP:{}: {}", saved.id, tried.error());
    }
  }
}

}  // namespace kiv::daemon
