/*
 * Deletes what this node keeps for an endpoint, in a fixed order: refusals are checked before
 * anything changes, a running session is stopped if forced, then context, settings and perch go.
 * Trouble with the stop window, the context or the engine room's binding becomes a note and the
 * purge goes on, while a surviving session or a perch that cannot be removed ends it with its own
 * verdict. The source of a fork takes a shorter path that gives up at its first failure.
 */
#include "app/endpoint/purge.h"

#include <algorithm>
#include <tuple>

#include "app/endpoint/defaults.h"
#include "app/endpoint/settings.h"
#include "app/endpoint/stop.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "core/context/context_store.h"
#include "core/context/invalidation.h"
#include "core/context/layout.h"
#include "core/home/address_registry.h"
#include "core/home/daemon_config.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "core/privilege/account.h"
#include "core/trust/engine_room.h"

namespace kiv::endpoint {
namespace {

using context::ContextStore;
using protocol::engine_room_id;

// At one poll every 200 ms this allows about 75 looks before the wait gives up.
constexpr std::chrono::seconds quiet_wait{15};
constexpr std::chrono::milliseconds quiet_poll{200};

// None where there is no store, which a purge need not make.
std::optional<ContextStore> existing_context_store(const Home& home) {
  // Looked for first, because opening would make a store where there is none. One that exists but
  // does not open also counts as none.
  if (!os::exists(context::seed_git_dir(home.tracked_dir()))) return std::nullopt;
  auto store = ContextStore::open_or_init(home);
  return store ? std::optional(*std::move(store)) : std::nullopt;
}

bool has_context(const Home& home, const EndpointId& id) {
  const auto store = existing_context_store(home);
  if (!store) return false;
  // A lookup that fails counts as a branch, so that a purge goes ahead rather than report that
  // there is no such endpoint.
  return store->branch_store().has_branch(context::agent_branch(id)).value_or(true) ||
         std::ranges::any_of(
             home::list_subdirectories(context::projects_dir(store->root())),
             [&](const Path& project) { return os::exists(project / id.component()); });
}

// One trace is enough, so what is left of an endpoint whose perch is already gone can still be
// purged.
bool holds_anything(const Home& home, const EndpointId& id) {
  return endpoint_exists(home, id) || home::lookup_address(home, id) || has_settings(home, id) ||
         has_context(home, id) || (id == engine_room_id && os::exists(home.engine_room_file()));
}

// The psyche has a process of its own, nested below the endpoint: for bob it is bob-psyche. With
// no pid recorded it counts as ended.
bool is_quiet(const Home& home, const EndpointId& id) {
  const auto psyche =
      home::read_pid(home::Perch::listed(home.nested_dir(id) / (id.str() + "-psyche")));
  return !is_running(home, id) && !(psyche && os::is_process_alive(*psyche));
}

bool await_quiet(const Home& home, const EndpointId& id) {
  // Quiet is checked before the deadline, so an endpoint that has already ended costs no sleep.
  for (const os::Deadline deadline(quiet_wait); !is_quiet(home, id); os::sleep_for(quiet_poll)) {
    if (deadline.passed()) return false;
  }
  return true;
}

// False when the session survives.
bool stop_first(const Home& home, const EndpointId& id, PurgeOutcome& outcome) {
  auto& notes = outcome.notes;
  notes.push_back(fmt::format("--force: stopping '{}' before purge ...", id));
  const StopOutcome stop = stop_endpoint_core(home, id);
  // The one outcome that stops the purge; the pid goes to the caller, and context, settings and
  // perch stay.
  if (stop.kind == StopOutcome::Kind::survived) {
    outcome.root_pid = stop.root_pid;
    return false;
  }
  // The session can end by itself between the check that it runs and the stop, so this is no
  // failure.
  if (stop.kind == StopOutcome::Kind::no_such_endpoint) {
    notes.push_back(
        fmt::format("--force: nothing by id '{}' was left to stop; continuing with the purge", id));
  } else if (stop.root_pid) {
    notes.push_back(hosting::stale_row_line("STOPPED", id, *stop.root_pid));
  }
  if (!await_quiet(home, id)) {
    notes.push_back(fmt::format(
        "WARN: '{}' did not fully quiesce within the stop window — purging anyway", id));
  }
  return true;
}

void remove_context(const Home& home, const EndpointId& id, std::vector<std::string>& notes) {
  const auto store = existing_context_store(home);
  if (!store) return;
  if (const auto removed = store->remove_endpoint(id); !removed) {
    notes.push_back(fmt::format("WARN: context remove failed for '{}': {}", id, removed.error()));
  }
}

// No sender finds it while its perch is going.
Result<> remove_perch(const Home& home, const EndpointId& id) {
  const home::Perch perch(home, id);
  std::ignore = os::remove_file(perch.ready_file());
  // Neither this result nor that of the ready file counts; only the removal of the directory
  // decides whether the perch is gone.
  std::ignore = home::unregister_address(home, id);
  return os::remove_tree(perch.dir());
}

PurgeVerdict purge(const Home& home, const EndpointId& id, bool force, PurgeOutcome& outcome) {
  if (const auto refusal = purge_refusal(home, id, force)) return *refusal;
  if (force && is_running(home, id) && !stop_first(home, id, outcome)) {
    return PurgeVerdict::stop_survived;
  }
  // The perch goes last of the three, so when its removal fails the endpoint still has something
  // to find, and a second purge is not refused as unknown.
  remove_context(home, id, outcome.notes);
  forget_settings(home, id, outcome.notes);
  if (const auto removed = remove_perch(home, id); !removed) {
    outcome.error = removed.error().text;
    return PurgeVerdict::perch_remove_failed;
  }
  // Sent once the removal is done, so whoever reacts to it finds the new state.
  context::nudge(home, context::EndpointScope{id.str()});
  if (id != engine_room_id) return PurgeVerdict::purged;

  if (const auto cleared = trust::clear_engine_room(home); !cleared) {
    outcome.notes.push_back(
        fmt::format("WARN: engine-room binding not cleared: {}", cleared.error()));
  }
  return PurgeVerdict::reset;
}

}  // namespace

// The order decides which reason is given: an endpoint purging itself hears that it is its own
// session, not that it is online. A running one is not searched for stored traces, since running
// proves that it exists.
std::optional<PurgeVerdict> purge_refusal(const Home& home, const EndpointId& id, bool force) {
  if (id == engine_room_id && !privilege::is_elevated()) return PurgeVerdict::needs_elevation;
  if (os::env("KIV_ENDPOINT_ID") == id.str()) return PurgeVerdict::own_session;
  if (is_running(home, id)) return force ? std::nullopt : std::optional(PurgeVerdict::online);
  if (!holds_anything(home, id)) return PurgeVerdict::no_such_endpoint;
  return std::nullopt;
}

PurgeOutcome purge_endpoint_core(const Home& home, const EndpointId& id, bool force) {
  PurgeOutcome outcome;
  outcome.verdict = purge(home, id, force, outcome);
  return outcome;
}

Result<> delete_fork_source(const Home& home, const EndpointId& id) {
  // Unlike a purge, this makes the store if there is none, and a failure to open it or to remove
  // the context is returned before the perch is touched.
  KIV_TRY(KIV_TRY(ContextStore::open_or_init(home)).remove_endpoint(id));
  if (startup_entry(home, id)) KIV_TRY(home::DaemonConfig::remove_startup_endpoint(home, id));
  return remove_perch(home, id);
}

}  // namespace kiv::endpoint
