#include "app/daemon/brain_supervisor.h"

#include <algorithm>

#include "app/daemon/ready_file.h"
#include "base/json/names.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/spawn.h"
#include "core/home/deadline_anchor.h"
#include "link/ipc/broker_client.h"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using home::StartReason;

constexpr os::Duration longest_backoff = 60s;
constexpr auto healthy_lifetime = 30s;
constexpr int strike_limit = 3;
constexpr auto readiness_poll = 20ms;
// How often the home of a running brain is looked at again: the daemon and its brain write by its
// path, and whoever moves the folder, or could put another in its place, would have them write
// there.
constexpr auto home_look = 1s;

// The child is not reaped before this, so the group's id is still its own.
void end_brain(const os::Child& brain) {
  std::ignore = brain.kill_group();
  std::ignore = brain.wait();
}

// The supervisor's thread. A cycle is the life of one generation.
class Supervision {
 public:
  Supervision(Home home, SupervisorOptions options, const os::StopFlag& stop, os::FdRef stopped,
              const os::Waker& restart)
      : home_(std::move(home)),
        found_(os::file_info(home_.root())),
        options_(std::move(options)),
        stop_(stop),
        stopped_(stopped),
        restart_(restart) {}

  void run() {
    for (Next next{StartReason::cold}; stop_.sleep(next.pause); ++generation_) {
      next = run_cycle(next.reason);
    }
  }

 private:
  // How the next generation is to start.
  struct Next {
    StartReason reason = StartReason::crash;
    os::Duration pause{};
  };

  enum class TrialOutcome { ready, exited, timed_out, stopped };

  Next run_cycle(StartReason reason) {
    // The daemon found the home its own as it started; whoever could change a folder on the way
    // since may have put another in its place, which the brain would work in.
    if (reason != StartReason::cold && refuses_home()) return {.pause = longest_backoff};
    cycle_began_ = os::now();
    const AppliedState state = options_.updates ? options_.updates->applied_state() : Settled{};
    const auto* candidate = std::get_if<Candidate>(&state);
    if (candidate) std::ignore = os::remove_file(ready_file_path(home_));
    options_.on_generation(generation_);

    const Result<os::Child> brain = spawn_brain(state, reason);
    if (!brain) {
      os::report("BRAIN_SPAWN_FAIL: {}", brain.error());
      return candidate ? strike(*candidate) : respawn();
    }
    const std::optional<Next> unpromoted = candidate ? try_out(*brain, *candidate) : std::nullopt;
    const Next next = unpromoted ? *unpromoted : watch(*brain);
    end_brain(*brain);
    return next;
  }

  Result<Path> executable_for(const AppliedState& state) const {
    if (const auto* rolled = std::get_if<RolledBack>(&state)) return rolled->rollback_binary;
    if (options_.executable) return *options_.executable;
    return os::executable_path();
  }

  Result<os::Child> spawn_brain(const AppliedState& state, StartReason reason) const {
    const Path executable = KIV_TRY(executable_for(state));
    return os::spawn({executable,
                      {"daemon", "brain", "--generation", fmt::to_string(generation_),
                       "--start-reason", std::string(json::name_of(reason))}},
                     {.in = os::Stdio::inherit,
                      .out = os::Stdio::inherit,
                      .err = os::Stdio::inherit,
                      .leads = os::Leads::group,
                      .parent_death_signal = orphaned_signal});
  }

  // None when the candidate is promoted, and runs on.
  std::optional<Next> try_out(const os::Child& brain, const Candidate& candidate) {
    switch (run_trial(brain)) {
      case TrialOutcome::stopped: return Next{};
      case TrialOutcome::exited: return strike(candidate);
      case TrialOutcome::timed_out:
        os::report(
            "BRAIN_TRIAL_TIMEOUT: candidate alive but never ready — killing before rollback");
        break;
      case TrialOutcome::ready:
        if (!promote_if_genuine(*options_.updates, candidate, generation_,
                                read_ready(home_).exe_hash)) {
          break;
        }
        start_afresh();
        return std::nullopt;
    }
    end_brain(brain);
    give_up_on(candidate);
    return Next{};
  }

  TrialOutcome run_trial(const os::Child& brain) const {
    const os::Deadline deadline = options_.trial_bound;
    while (true) {
      // In this order, so that a candidate that reports and then dies at once is seen as ready.
      const auto ended = brain.wait_for(0s);
      if (read_ready(home_).generation == generation_) return await_drained(deadline);
      if (!ended) os::report("BRAIN_TRIAL_WAIT_FAIL: {}", ended.error());
      if (!ended || *ended) return TrialOutcome::exited;
      if (deadline.passed()) return TrialOutcome::timed_out;
      if (!stop_.sleep(readiness_poll)) return TrialOutcome::stopped;
    }
  }

  TrialOutcome await_drained(os::Deadline deadline) const {
    if (options_.old_gen_drained()) return TrialOutcome::ready;
    if (ipc::pump_trace_from_env() == ipc::PumpTrace::trace) {
      os::report(
          "BRAIN_PROMOTE_GATE_NOT_DRAINED: generation {} — ready latched and the DRAINED gate read "
          "NOT drained; this is the first such observation in THIS trial, not the first evaluation "
          "of the gate; the trial keeps polling to its window",
          generation_);
    }
    do {
      if (deadline.passed()) return TrialOutcome::timed_out;
      if (!stop_.sleep(readiness_poll)) return TrialOutcome::stopped;
    } while (!options_.old_gen_drained());
    return TrialOutcome::ready;
  }

  Next strike(const Candidate& candidate) {
    os::report("BRAIN_TRIAL_EXIT: candidate exited pre-ready ({}/{})", ++strikes_, strike_limit);
    strikes_ < strike_limit ? back_off() : give_up_on(candidate);
    return {.pause = backoff_};
  }

  void give_up_on(const Candidate& candidate) {
    roll_back(*options_.updates, candidate);
    start_afresh();
  }

  Next watch(const os::Child& brain) {
    std::optional<std::size_t> woken_by;
    while (!(woken_by = os::first_readable({stopped_, restart_.fd(), brain.fd()}, home_look))) {
      if (refuses_home()) return {.pause = longest_backoff};
    }
    if (woken_by == 0) return {};
    if (woken_by == 1) return planned_restart();
    if (const auto status = brain.wait()) {
      os::report("BRAIN_EXIT: brain child exited ({}) — respawning", status->text());
    } else {
      os::report("BRAIN_WAIT_FAIL: {}", status.error());
    }
    return respawn();
  }

  Next planned_restart() {
    restart_.clear();
    os::report("BRAIN_UPDATE_RESTART: planned restart — cycling brain onto the swapped binary");
    os::report("BRAIN_RESTART: planned update respawn (generation {})", generation_ + 1);
    backoff_ = options_.initial_backoff;
    return {StartReason::update};
  }

  Next respawn() {
    back_off();
    os::report("BRAIN_RESTART: supervised respawn in {}s", backoff_ / 1s);
    return {.pause = backoff_};
  }

  void back_off() {
    backoff_ = next_backoff(backoff_, os::now() - cycle_began_, options_.initial_backoff);
  }

  bool refuses_home() {
    const auto now = os::file_info(home_.root());
    const auto refused = found_ && (!now || !now->is_same_file(*found_))
                             ? fmt::format("{} is no longer the folder that the daemon started in",
                                           home_.root().native())
                             : home::refusal_of(home_);
    if (refused && !home_refused_) {
      home_refused_ = true;
      os::report("BRAIN_HOME_REFUSED: {} — no brain starts there, and the daemon stops", *refused);
      options_.on_home_refused();
    }
    return refused.has_value();
  }

  void start_afresh() {
    strikes_ = 0;
    backoff_ = options_.initial_backoff;
  }

  const Home home_;
  const Result<os::FileInfo> found_;  // The home as the daemon started.
  const SupervisorOptions options_;
  const os::StopFlag& stop_;
  const os::FdRef stopped_;
  const os::Waker& restart_;

  std::uint64_t generation_ = 0;
  int strikes_ = 0;  // The present candidate's exits before it was ready.
  bool home_refused_ = false;
  os::Duration backoff_ = options_.initial_backoff;
  os::Instant cycle_began_;
};

}  // namespace

os::Duration next_backoff(os::Duration current, os::Duration lived, os::Duration initial) {
  return lived < healthy_lifetime ? std::min(2 * current, longest_backoff) : initial;
}

Result<std::unique_ptr<BrainSupervisor>> BrainSupervisor::start(Home home,
                                                                SupervisorOptions options) {
  os::Waker restart = KIV_TRY(os::Waker::create());
  std::unique_ptr<BrainSupervisor> self(new BrainSupervisor(std::move(restart)));
  const os::FdRef stopped = KIV_TRY(self->stop_.fd());
  Supervision supervision(std::move(home), std::move(options), self->stop_, stopped,
                          self->restart_);
  self->thread_ = KIV_TRY(
      os::Thread::start("brain-supervisor", [supervision]() mutable { supervision.run(); }));
  return self;
}

void BrainSupervisor::stop() {
  stop_.stop();
  thread_.join();
}

}  // namespace kiv::daemon
