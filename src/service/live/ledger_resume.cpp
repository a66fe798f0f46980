#include "service/live/ledger_resume.h"

#include <algorithm>
#include <tuple>

#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/number.h"
#include "core/adapter/profiles.h"
#include "core/home/address_registry.h"
#include "core/home/info_updates.h"
#include "core/home/perch.h"
#include "core/home/resume_custody.h"
#include "core/home/sessions_log.h"
#include "core/trust/host_label.h"
#include "link/ipc/socket_names.h"
#include "service/hosting/harness_launch.h"
#include "service/live/census.h"

namespace kiv::live {
namespace {

namespace custody = home::resume_custody;

// A row that names no adapter is given the record's.
std::optional<home::SessionEntry> newest_row(const home::Perch& perch, const home::InfoJson& info) {
  auto rows = home::sessions_log::last_k(perch, 1);
  if (rows.empty()) return std::nullopt;
  if (!rows.front().adapter) rows.front().adapter = info.adapter;
  return std::move(rows.front());
}

void launch_ledger_resume(const Home& home, const PerchName& id, const home::SessionEntry& row,
                          const adapter::RegisteredAdapter& adapter, std::string_view label) {
  const auto resumed = session_to_resume(home, id, row.session_id);
  const hosting::HarnessLaunch launch{.endpoint = id,
                                      .adapter = row.adapter.value_or(""),
                                      .session_id = resumed ? *resumed : hosting::mint_session_id(),
                                      .manifest = adapter.manifest,
                                      .cwd = row.cwd,
                                      .resume = resumed.has_value(),
                                      .adapter_dir = adapter.record.source_dir,
                                      .node_label = trust::node_fill_label(std::nullopt)};
  const auto spawned = hosting::launch_harness_brokered_in(ipc::broker_socket_name(home), launch);

  const home::Perch perch(home, id);
  if (!spawned) {
    std::ignore = home::set_host_error(
        perch, fmt::format("{}-resume could not launch the harness: {}", label, spawned.error()));
    os::report("{}_RESUME_FAIL:{}: {}", label, id, spawned.error());
    return;
  }
  std::ignore = spawned->pid ? custody::mint(perch, *spawned->pid) : custody::clear(perch);
  std::ignore = home::set_host_error(perch, std::nullopt);
  os::report("{}_RESUME:{}: resuming session {} under {}{} — online at bind", label, id,
             launch.session_id, launch.adapter,
             spawned->pid ? fmt::format(" (pid {})", *spawned->pid) : "");
}

void resume_orphan(const Home& home, Adapters adapters, const PerchName& id,
                   const home::InfoJson& info) {
  const home::Perch perch(home, id);
  const auto row = newest_row(perch, info);
  if (custody::resume_in_flight(perch)) {
    os::report(
        "DAEMON_RESTART_RESUME_REFUSED:{}: custody pid still alive — refusing to re-run over a "
        "live process (dup guard)",
        id);
  } else if (!row) {
    os::report("DAEMON_RESTART_RESUME_SKIP:{}: online kiv-hosted but no ledger session to resume",
               id);
  } else if (!row->adapter) {
    os::report("DAEMON_RESTART_RESUME_SKIP:{}: no adapter recorded to resume under", id);
  } else if (const auto adapter = find_adapter(home, adapters, *row->adapter)) {
    launch_ledger_resume(home, id, *row, *adapter, "DAEMON_RESTART");
  }
}

// The brain is the daemon's child. In clock ticks after boot, as a bound record counts them.
std::optional<std::uint64_t> daemon_started_at() {
  const auto daemon = os::parent_pid_of(os::own_pid());
  return daemon ? os::process_started_at(*daemon) : std::nullopt;
}

// A session that was bound after this daemon started, and is gone, ended under this daemon: a stop
// or a rest that is stamping its record down this moment, or its own exit, which the liveness
// passes turn offline. Only a session that an earlier daemon hosted is the restart's to resume.
bool bound_under_this_daemon(const home::InfoJson& info,
                             std::optional<std::uint64_t> daemon_started) {
  const auto bound_secs = text::parse_unsigned<std::uint64_t>(info.started);
  const auto boot_ms = os::boot_instant_ms();
  if (!daemon_started || !info.pid_started_at || !bound_secs || !boot_ms) return false;
  const bool this_boot = *bound_secs >= *boot_ms / 1000;
  return this_boot && *info.pid_started_at > *daemon_started;
}

}  // namespace

std::optional<std::string> latest_harness_session(const Home& home, const PerchName& id) {
  std::optional<std::string> latest;
  for (const home::SessionEntry& row : home::sessions_log::read_all(home::Perch(home, id))) {
    if (!hosting::is_provisional_session_id(row.session_id)) latest = row.session_id;
  }
  return latest;
}

std::optional<std::string> session_to_resume(const Home& home, const PerchName& id,
                                             std::string_view wanted) {
  if (!hosting::is_provisional_session_id(wanted)) return std::string(wanted);
  auto latest = latest_harness_session(home, id);
  if (!latest) {
    os::report(
        "RESUME_NO_HARNESS_SESSION:{}: no harness-reported session to resume (only a spawn "
        "provisional on record) — starting a FRESH session",
        id);
  }
  return latest;
}

Result<adapter::RegisteredAdapter> find_adapter(const Home& home, Adapters adapters,
                                                std::string_view option) {
  const auto found = std::ranges::find_if(adapters, [&](const auto& registered) {
    return adapter::adapter_parent_matches(option, registered.record.name);
  });
  if (found != adapters.end()) {
    auto merged = adapter::resolve_option_onto(found->manifest, home, option);
    if (merged) return adapter::RegisteredAdapter{found->record, *std::move(merged)};
  }
  return fail(
      "adapter '{}' is not a registered/active adapter on this node — register it (kiv adapter "
      "add)",
      option);
}

void resume_woken_endpoint(const Home& home, Adapters adapters, const PerchName& id,
                           const home::InfoJson& info) {
  const home::Perch perch(home, id);
  if (custody::resume_in_flight(perch)) return;
  const auto row = newest_row(perch, info);
  if (!row || !row->adapter) {
    os::report(
        "WAKE_RESUME_SKIP:{}: rest intent Active but no prior session to resume (no ledger row) — "
        "left as-is",
        id);
  } else if (const auto adapter = find_adapter(home, adapters, *row->adapter)) {
    launch_ledger_resume(home, id, *row, *adapter, "WAKE");
  } else {
    const std::string refusal = fmt::format("recorded session {}", adapter.error());
    std::ignore = home::set_host_error(perch, refusal);
    os::report("WAKE_RESUME_REFUSED:{}: {}", id, refusal);
  }
}

void resume_restart_orphaned_endpoints(const Home& home, Adapters adapters) {
  const auto census = SessionPoll(home).query();
  if (!census) return;
  const auto daemon_started = daemon_started_at();
  for (const PerchName& id : home::list_self_perch_ids(home)) {
    const auto info = home::read_info(home::Perch(home, id));
    if (info && info->status == home::Status::online && info->is_controllable() &&
        !census->contains(id.str()) && !bound_under_this_daemon(*info, daemon_started) &&
        !home::resolve_address(home, id)) {
      resume_orphan(home, adapters, id, *info);
    }
  }
}

}  // namespace kiv::live
