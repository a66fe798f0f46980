/*
 * Keeps one replication run going on a detached thread. start_peer_pump gives a supervisor the
 * setup; each run opens two broker connections, mends stored state, builds its workers, then
 * loops. On each pass the loop works out which workers are due and runs a round for them, or else
 * drains presence events and sleeps. An error from a round leaves the loop and reaches the
 * supervisor, which begins a fresh run after a growing wait. The registry host belongs to the
 * setup and so outlasts the runs, while connections, last-run times and waiting events start anew
 * with each.
 */
#include "service/replication/pump.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/names.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/home/daemon_config.h"
#include "core/mail/notif_store.h"
#include "core/trust/failed_addrs.h"
#include "core/trust/peer_addrs.h"
#include "core/trust/roster_upkeep.h"
#include "link/ipc/daemon_control.h"
#include "link/ipc/daemon_files.h"
#include "service/replication/pump_run.h"

namespace kiv::replication {

namespace {

using namespace std::chrono_literals;

// A run shorter than this counts as a quick failure and doubles the supervisor's wait.
constexpr os::Duration steady_run = 60s;
// The longest pause between two checks of what is due, so a woken worker waits about this long at
// most while no round is running.
constexpr os::Duration idle_tick = 200ms;
constexpr os::Duration broker_call_bound = 30s;
constexpr std::size_t max_waiting_events = 4096;

// Drops cached addresses that lead to another node than their key; the roster mends what it can.
void repair_peer_addrs(const Home& home, const NodeId& self) {
  const auto roster = trust::RosterStore::load(home);
  std::ignore = trust::PeerAddrStore::update(home, [&](trust::PeerAddrStore& book) {
    trust::reconcile_peeraddrs(book, self, roster.members, trust::failed_addrs());
    // Keys are gathered first and forgotten afterwards, because forgetting a row inside the loop
    // would change the map being walked.
    std::vector<std::string> astray;
    for (const auto& [key, address] : book.addrs) {
      if (trust::addr_peer_id(address) != std::string_view(key)) astray.push_back(key);
    }
    for (const std::string& key : astray) {
      os::report(
          "PEERADDR_INVARIANT_REPAIR:{}: dropped a cached row whose address.id does not match its "
          "key (no roster repair available)",
          key);
      book.forget(key);
    }
  });
}

// Update notices that an earlier release left behind no longer apply.
void dismiss_stale_update_notices(const Home& home) {
  auto store = mail::NotifStore::open(home);
  // A failure to open the store is turned into the same result type as a failed dismissal, so one
  // branch below reports both. Neither stops the pump from starting.
  const auto dismissed =
      store ? store->dismiss_stale_update_rows() : Result<std::size_t>(fail(store.error()));
  if (!dismissed) {
    os::report("NOTIF_MIGRATE_SKIP: {}", dismissed.error().text);
  } else if (*dismissed > 0) {
    os::report("NOTIF_MIGRATE: auto-dismissed {} stale kiv-update notif(s)", *dismissed);
  }
}

}  // namespace

std::uint64_t mono_ms() {
  // Set once, on the first call, and before the subtraction below reads the clock again, so the
  // first result is about 0.
  static const os::Instant base = os::now();
  return os::to_ms(os::now() - base);
}

std::string clocks() { return fmt::format("wall_ms={} mono_ms={}", os::now_ms(), mono_ms()); }

PumpHooks PumpHooks::standard() {
  return {
      .dial_submit =
          [](const NodeId& node, trust::RouteLeg leg, const json::Value& address) {
            std::ignore = os::try_print(
                os::Stream::err, fmt::format("PUMP_DIAL_SUBMIT:{}:leg={} addr={} {}\n", node,
                                             json::name_of(leg), json::write(address), clocks()));
          },
      .sync_conflict =
          [](const NodeId& node, Conflicts conflicts) {
            for (const auto& [first, second] : conflicts) {
              os::report("SYNC_CONFLICT:{}:{}:{}", node, first, second);
            }
          },
  };
}

// Keeps a reference to the setup, not a copy, so the caller's setup must outlive the run.
PumpRun::PumpRun(const PumpSetup& setup, ipc::BrokerClient broker, ipc::BrokerClient events)
    : setup_(setup),
      broker_(std::move(broker)),
      events_(std::move(events)),
      epoch_(trust::EpochSource::load_from(setup.home.identity_dir() / "pump-ops.json")) {}

Result<std::unique_ptr<PumpRun>> PumpRun::start(const PumpSetup& setup) {
  // One connection is kept for presence events and the other for everything else. If either
  // connect or the subscription fails, start returns that error before it has touched any stored
  // state.
  ipc::BrokerClient broker = KIV_TRY(ipc::connect_retry(setup.socket_name, broker_call_bound));
  ipc::BrokerClient events = KIV_TRY(ipc::connect_retry(setup.socket_name, broker_call_bound));
  KIV_TRY(events.net_presence_subscribe_tail());

  const Home& home = setup.home;
  RegistryHost& registry = *setup.registry;
  repair_peer_addrs(home, registry.node());
  // The heal runs with the lease counter locked, so no other user of with_epoch can draw from it
  // meanwhile.
  registry.with_epoch([&](const trust::EpochSource& counter) {
    return trust::heal_self_lease(trust::RosterStore::load(home), registry.node(), counter);
  });
  dismiss_stale_update_notices(home);

  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  auto run = std::unique_ptr<PumpRun>(new PumpRun(setup, std::move(broker), std::move(events)));
  run->health_ = peer::read_pump_health(home).value_or(peer::PumpHealth{});
  // No connection outlives a restart, and until this daemon has dialled nothing is failing.
  run->health_.forget_connections();
  std::ignore = peer::save_pump_health(home, run->health_);

  run->workers_.push_back(std::make_unique<RegistryWorker>(registry, setup.config));
  const WorkerSetup worker_setup{home, setup.config, registry, setup.hooks.sync_conflict};
  for (const WorkerFactory& make : setup.workers) run->workers_.push_back(make(worker_setup));
  // The entries start empty, and the loop treats an empty one as due, so each worker takes part in
  // the first round.
  run->last_run_.resize(run->workers_.size());
  return run;
}

void PumpRun::beat_heart(os::Instant now) {
  // The test for an earlier heartbeat must come first, since next_heartbeat dereferences it.
  if (last_heartbeat_ && now < next_heartbeat()) return;
  const Path file = ipc::pump_heartbeat_path(setup_.home);
  std::ignore = os::create_directories(file.parent_path());
  // The file holds wall-clock milliseconds for readers in other processes, while the period is
  // measured on the os::Instant clock.
  std::ignore = os::atomic_write(file, fmt::format("{}", os::now_ms()));
  // Set whether or not the write succeeded, so a failed write is tried again one period later and
  // not on every pass.
  last_heartbeat_ = now;
}

os::Instant PumpRun::next_heartbeat() const {
  return *last_heartbeat_ + ipc::pump_heartbeat_period(setup_.config.registry_period);
}

// The broker retires a subscriber that it finds unread for long, so what comes between rounds is
// taken off the socket and kept for the next round.
void PumpRun::take_waiting_events() {
  while (true) {
    // A deadline of zero takes only what has already arrived, so the idle loop is not held up
    // here.
    auto event = events_.read_event_until(os::Deadline(0s));
    if (!event) return;
    if (auto* presence = std::get_if<ipc::NetPresenceEvent>(&*event)) {
      // At the limit the oldest event makes room: with 4096 waiting, the next arrival pushes out
      // the first. Events of other kinds are read and dropped.
      if (waiting_.size() == max_waiting_events) waiting_.pop_front();
      waiting_.push_back(std::move(*presence));
    }
  }
}

Result<> PumpRun::loop(const os::StopFlag& stop) {
  while (!stop.stopped()) {
    const os::Instant now = os::now();
    beat_heart(now);
    std::vector<bool> due(workers_.size());
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      // The wake is polled first, so each worker is asked on each pass even when its cadence has
      // come round too. Without a wake, a worker with a cadence of 30s whose last round ended at
      // 100s is due from 130s.
      due[i] = workers_[i]->poll_wake() || !last_run_[i] ||
               now - *last_run_[i] >= workers_[i]->cadence();
    }
    if (std::ranges::none_of(due, [](bool is_due) { return is_due; })) {
      take_waiting_events();
      stop.sleep(idle_tick);
      continue;
    }
    // The flags are passed by value, so they are still intact for the loop below. An error returns
    // at once and leaves the health file and last-run times as they were.
    KIV_TRY(run_round(due));
    std::ignore = peer::save_pump_health(setup_.home, health_);
    os::release_stack_below();  // What a round grew, it gives back until the next.
    // Cadence counts from the end of a round: one that takes 10s with a cadence of 30s starts
    // again 40s after it last started. Workers that were not due keep their earlier time.
    const os::Instant ended = os::now();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (due[i]) last_run_[i] = ended;
    }
  }
  return {};
}

Result<> run_peer_pump(const PumpSetup& setup, const os::StopFlag& stop) {
  auto run = KIV_TRY(PumpRun::start(setup));
  // Connecting can take a while, and a stop may have come in the meantime.
  if (stop.stopped()) return {};
  return run->loop(stop);
}

void supervise_pump(const os::StopFlag& stop, os::Duration initial_backoff,
                    const std::function<Result<>()>& run) {
  os::Duration backoff = initial_backoff;
  while (!stop.stopped()) {
    const os::Instant started = os::now();
    // A placeholder that run() overwrites; it stays only when run() throws, and then the fault is
    // reported instead.
    Result<> outcome = fail("no run");
    std::optional<std::string> fault;
    // An exception that escaped the thread would end the whole process, so it is caught here and
    // treated as one more failed run.
    try {
      outcome = run();
    } catch (const std::exception& exception) {
      fault = exception.what();
    } catch (...) {
      fault = "<non-string panic>";
    }
    // Tested before the logging, so that a run cut short by the stop leaves no failure line.
    if (stop.stopped()) return;
    if (fault) {
      os::report("PEER_PUMP_PANIC: {}", *fault);
    } else if (!outcome) {
      os::report("PEER_PUMP_FAIL: {}", outcome.error().text);
    } else {
      os::report("PEER_PUMP_EXIT: loop returned without stop — restarting");
    }
    // The doubling comes before the wait: from 5s, quick failures wait 10s, 20s, 40s, 80s, 160s
    // and then 300s. A run of 60s or more brings the next wait back to 5s.
    backoff =
        os::now() - started < steady_run ? std::min(2 * backoff, max_backoff) : initial_backoff;
    // The cast cuts off fractions, so a wait of 2ms is logged as 0s.
    os::report("PEER_PUMP_RESTART: supervised restart in {}s",
               std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    if (!stop.sleep(backoff)) return;
  }
}

Result<> start_peer_pump(PumpSetup setup, const os::StopFlag& stop) {
  if (!home::DaemonConfig::load(setup.home).peer_pump) return {};
  // The closure owns the setup, which therefore lives as long as the thread and serves each
  // restart. The stop flag is only referenced and must outlive the detached thread.
  return os::start_detached("peer-pump", [setup = std::move(setup), &stop] {
    supervise_pump(stop, 5s, [&] { return run_peer_pump(setup, stop); });
  });
}

}  // namespace kiv::replication
