/*
 * Runs the probes in consecutive windows and gives back one optional answer for each job. Each job
 * gets two threads: a wrapper, which waits for at most the budget and is joined, and a detached
 * one that does the probing and may outlast the call. They share an attempt and pass the answer
 * through its channel. A window starts only once the wrappers of the one before are joined, so the
 * whole wait grows with the number of windows, not with how long a silent probe hangs.
 */
#include "app/endpoint/probes.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "base/os/channel.h"
#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/text/quote.h"
#include "core/home/roster_wait.h"

namespace kiv::endpoint {
namespace {

using home::RosterTraceScope;
using home::RosterWait;

// One probe, shared by the thread that waits for it and the one that does it.
struct Attempt {
  // Position in the whole job list, not in the window; it also picks the slot for the answer.
  std::size_t index = 0;
  ProbeJob job;
  // A copy, as is the job, so that a probe still running after the caller has left uses nothing of
  // the caller's.
  std::function<int(const ProbeJob&)> probe;
  std::chrono::milliseconds budget{};
  os::Channel<int> answer{1};     // Closed by whichever of the two leaves first.
  std::atomic<int> progress = 0;  // For the trace: 1 once it has started, 2 once it has returned.

  void describe(const RosterWait& wait) const {
    wait.progress("index={} endpoint={} node={}", index, text::quote(job.subject),
                  text::quote(job.node));
  }
};

// The thread traces if this one does.
os::Thread start_traced(std::string name, os::Thread::Body body) {
  // The flag is read here, on the starting thread, and applied on the new one.
  auto thread = os::Thread::start(
      std::move(name), [traced = RosterTraceScope::enabled(), body = std::move(body)]() mutable {
        const RosterTraceScope scope(traced);
        body();
      });
  if (!thread) throw std::runtime_error("failed to spawn thread");
  return *std::move(thread);
}

// If the probe throws, progress stays at 1 and nothing is sent; the caller of this function closes
// the channel.
void work(Attempt& attempt) {
  attempt.progress = 1;
  RosterWait wait("unlisted.worker", "outer_cutoff_does_not_cancel");
  attempt.describe(wait);
  const int answer = attempt.probe(attempt.job);
  wait.finish("outcome=returned producer=probe_returned");
  // Set before the send, so that a waiter who has received the answer also sees 2 in its trace.
  attempt.progress = 2;

  // Not accepted when the waiter has given up and closed the channel; the late answer is then
  // dropped.
  const bool awaited = attempt.answer.send(answer) == os::Sent::accepted;
  RosterWait("unlisted.producer_exit", "none")
      .finish("outcome=returned receiver_present={}", awaited);
}

std::optional<int> run_bounded(const std::shared_ptr<Attempt>& attempt) {
  RosterWait wait("unlisted.outer_wait", "wall_recv_timeout");
  wait.progress("budget_ms={} producer=queued", attempt->budget.count());
  start_traced("probe", [attempt] {
    // The fault is caught so that the close below is reached either way. A probe that throws thus
    // ends the wait at once and does not use up the budget.
    const Result<> worked = os::catch_fault([&] { work(*attempt); });
    if (!worked) os::report("PROBE_FAULT: {}", worked.error());
    attempt->answer.close();
  }).detach();

  const auto answer = attempt->answer.receive(attempt->budget);
  // Tells a probe that is still running that nobody waits for its answer any more.
  attempt->answer.close();
  std::string_view outcome = "received";
  if (!answer) {
    // The trace tells a failed probe from a slow one, but the result does not: both give no
    // answer.
    outcome = answer.error() == os::NotReceived::closed ? "producer_disconnected" : "outer_timeout";
  }
  wait.finish("outcome={} budget_ms={} producer_progress={} cutoff_is_completion=false", outcome,
              attempt->budget.count(), attempt->progress.load());
  return answer ? std::optional(*answer) : std::nullopt;
}

// The thread writes through the reference, so the slot must stay in place until the wrapper is
// joined.
os::Thread start_wrapper(std::shared_ptr<Attempt> attempt, std::optional<int>& answer) {
  return start_traced("probe-wait", [attempt = std::move(attempt), &answer] {
    RosterWait wait("unlisted.wrapper", "per_probe_wall_wait");
    attempt->describe(wait);
    answer = run_bounded(attempt);
    wait.finish("outcome=returned index={}", attempt->index);
  });
}

// Needs at least one attempt. Windows begin at multiples of the window size, so the first index is
// also the number of wrappers joined before: index 32 means window 2 with 32 joined.
void run_window(std::span<const std::shared_ptr<Attempt>> attempts,
                std::span<std::optional<int>> answers) {
  const std::size_t first = attempts.front()->index;
  const std::size_t window = first / probe_window;
  RosterWait wait("unlisted.window", "wrapper_join_barrier");
  wait.progress("window={} probes={} prior_wrappers_joined={}", window, attempts.size(), first);

  std::vector<os::Thread> wrappers;
  for (const auto& attempt : attempts) {
    wait.progress("outcome=queued index={} endpoint={} node={}", attempt->index,
                  attempt->job.subject, attempt->job.node);
    // Each wrapper writes to its own slot, so the answers need no lock.
    wrappers.push_back(start_wrapper(attempt, answers[attempt->index]));
  }
  // Every wrapper is joined before the next window starts and before the answers are read.
  for (std::size_t at = 0; at < wrappers.size(); ++at) {
    const bool joined = wrappers[at].join();
    wait.progress("index={} outcome={} wrappers_joined={}", first + at,
                  joined ? "joined" : "wrapper_panicked", at + 1);
  }
  wait.finish("outcome=complete window={} wrappers_joined={} producer_completion=not_implied",
              window, wrappers.size());
}

}  // namespace

std::vector<std::optional<int>> probe_in_windows(std::span<const ProbeJob> jobs,
                                                 const std::function<int(const ProbeJob&)>& probe,
                                                 std::chrono::milliseconds budget) {
  RosterWait wait("unlisted.barrier", "sequential_windows_of_per_probe_wall_waits");
  wait.progress("probes={} cap={} budget_ms={}", jobs.size(), probe_window, budget.count());
  if (jobs.empty()) {
    wait.finish("outcome=complete wrappers_joined=0 producer=empty_worklist");
    return {};
  }
  if (jobs.size() > probe_window) {
    os::report(
        "Probing {} nodes in batches of {} — wait may be a small multiple of the probe ceiling.",
        jobs.size(), probe_window);
  }

  // Sized once before any thread starts, since the wrappers hold references to its elements.
  std::vector<std::optional<int>> answers(jobs.size());
  // 40 jobs make windows of 16, 16 and 8. With a budget of 2500 ms and nobody answering, that is
  // about 7.5 seconds.
  for (std::size_t first = 0; first < jobs.size(); first += probe_window) {
    std::vector<std::shared_ptr<Attempt>> window;
    for (std::size_t at = first; at < std::min(first + probe_window, jobs.size()); ++at) {
      window.emplace_back(new Attempt{at, jobs[at], probe, budget});
    }
    run_window(window, answers);
  }
  wait.finish("outcome=complete wrappers_joined={} producer_completion=not_implied", jobs.size());
  return answers;
}

}  // namespace kiv::endpoint
