// The psyche of one endpoint: a companion that keeps the agent's context between its sessions. It
// is no process of its own, but a pulse that now and then runs a command of the adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/stop_flag.h"
#include "core/adapter/runtime.h"
#include "core/home/daemon_config.h"
#include "core/home/deadline_anchor.h"
#include "core/home/info.h"
#include "core/home/perch.h"
#include "service/live/ingest.h"
#include "service/live/strikes.h"

namespace kiv::live {

// "<id>-psyche": the name that it speaks under, and that of its perch.
PerchName psyche_id_of(const PerchName& id);

struct PsycheSetup {
  EndpointId id;
  adapter::Manifest manifest;  // With the profile laid over it.
  std::optional<Path> adapter_dir;
  std::string option;  // "name[:profile]", for when the manifest's file changes.
  home::DaemonConfig config;
};

struct TickReport {
  std::optional<PsycheOutcome> outcome;  // Of the turn if that failed, and otherwise of the echo.
  std::optional<PsycheOutcome> ingest;
  std::optional<std::uint64_t> next_tick_ms;  // How soon an echo falls due.
};

// For one thread. It works on whichever session the endpoint's record names at the time.
class BrainLifecycle {
 public:
  // None unless the manifest declares [session.psyche_init]. Writes nothing.
  static std::optional<BrainLifecycle> make(const Home& home, PsycheSetup setup,
                                            const os::Clock& clock = os::system_clock());

  // Removes the sign-off that an earlier session left.
  void sweep_on_start() const;

  // Ticks at the configured period until stopped, which never interrupts a tick.
  void run_pulse_loop(const os::StopFlag& stop, home::StartReason reason);

  // Moves the rest state on and ingests the drops. When an echo is due, it runs a turn and the
  // echo. Whatever fails is reported or returned.
  TickReport pulse_tick();

  // Keeps the manifest that it has while the file or its profile does not load.
  void reload_manifest_if_changed();

  // Runs a last echo, and takes the endpoint offline even if that fails. True when there was a
  // session to echo.
  Result<bool> graceful_signoff();

 private:
  using Session = std::optional<std::string>;

  BrainLifecycle(const Home& home, PsycheSetup setup, const os::Clock& clock);

  const Home& home() const { return runtime_.home; }
  const adapter::Session& roles() const { return runtime_.manifest.session; }
  // Empty when it cannot be read.
  home::InfoJson record() const { return home::read_info(perch_).value_or(home::InfoJson{}); }
  Session current_session() const;
  std::string own_subnet() const;
  adapter::KeyMap base_keys(const Session& session) const;
  IngestTarget ingest_target(const std::optional<std::string>& cwd) const;
  std::optional<std::string> read_manifest_file() const;
  void publish(std::string kind, std::string payload) const;

  // pulse_tick.cpp
  void keep_rest_state();
  std::optional<PsycheOutcome> ingest_pending();
  std::optional<PsycheOutcome> ingest_from(const std::string& dir);
  PsycheOutcome take_turn();
  adapter::KeyMap prepare_turn(const home::Perch& psyche_perch) const;
  std::string first_turn_context() const;
  PsycheOutcome echo_after_turn();
  Result<> fire_echo(const Session& session, std::string_view trigger);
  std::vector<std::string> history_of(const Session& session) const;

  EndpointId id_;
  home::Perch perch_;
  std::string option_;
  home::DaemonConfig config_;
  const os::Clock* clock_;
  // As they were when hosting began.
  std::optional<std::string> commune_dir_;
  std::optional<std::string> signoff_dir_;
  std::optional<std::string> node_label_;
  adapter::ManifestRuntime runtime_;
  std::optional<std::string> manifest_text_;
  PsycheBudgets budgets_;
};

// The first of the anchor's deadlines that is not before `at_ms`.
std::uint64_t next_deadline(const home::DeadlineAnchor& anchor, std::uint64_t at_ms);

}  // namespace kiv::live
