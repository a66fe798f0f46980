// The brain's outbound replication: one thread that visits, in rounds, every other member of
// this node's attached subnets, has the daemon dial them, and lets each due worker push or pull
// its data with each connected peer. The registry worker is the pump's own; the brain's main adds
// the others in a table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json/value.h"
#include "base/os/stop_flag.h"
#include "core/home/home.h"
#include "core/trust/route.h"
#include "service/replication/registry_host.h"
#include "service/replication/worker.h"

namespace kiv::replication {

struct PumpHooks {
  // Just before a dial goes to the daemon.
  std::function<void(const NodeId& node, trust::RouteLeg leg, const json::Value& address)>
      dial_submit;
  SyncConflictHook sync_conflict;

  // Both log a line and do nothing else.
  static PumpHooks standard();
};

struct PumpSetup {
  Home home;
  std::string socket_name;
  std::shared_ptr<RegistryHost> registry;
  WorkerTable workers;
  PumpConfig config;
  PumpHooks hooks = PumpHooks::standard();
};

// One run, until the stop or a failure of the broker. Every peer's own failure only backs that
// peer off.
Result<> run_peer_pump(const PumpSetup& setup, const os::StopFlag& stop);

// Runs `run` again after each end, logged, until the stop: quick failures wait twice as long each
// time, up to five minutes, and a run that held for a minute is followed by the initial wait.
void supervise_pump(const os::StopFlag& stop, os::Duration initial_backoff,
                    const std::function<Result<>()>& run);

// Starts the supervised pump on a thread of its own, unless the settings turn it off.
Result<> start_peer_pump(PumpSetup setup, const os::StopFlag& stop);

// Milliseconds since the first call in this process: the pump's lines carry it beside the wall
// clock.
std::uint64_t mono_ms();

}  // namespace kiv::replication
