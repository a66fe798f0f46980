/*
 * Decides which listed streams are served now, and what follows when a worker reports. take_due
 * hands out waiting streams as jobs and marks them working; settle must follow for each job, since
 * it alone lets the stream be retried or closes it. One mutex guards the slots and the breaker.
 * take_due does not look at the breaker, so a caller has to ask breaker_open itself.
 */
#include "service/dispatch/schedule.h"

#include <algorithm>
#include <set>

namespace kiv::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr os::Duration retry_step = 500ms;
constexpr os::Duration first_window = 2s;
constexpr os::Duration longest_window = 30s;

}  // namespace

bool Schedule::breaker_open() const {
  const std::lock_guard lock(mutex_);
  return clock_.instant() < breaker_open_until_;
}

std::vector<Job> Schedule::take_due(const std::vector<ipc::NetStreamInfo>& listed) {
  using enum Slot::State;
  std::set<std::uint64_t> ids;
  for (const auto& stream : listed) ids.insert(stream.stream_id);

  const std::lock_guard lock(mutex_);
  // Slots of running streams stay even when the listing has dropped them, so that their workers
  // still count. A done slot stays while its stream is listed, or the stream would be served
  // again.
  std::erase_if(slots_, [&](const auto& row) {
    return !ids.contains(row.first) && (row.second.state == waiting || row.second.state == done);
  });
  const std::size_t workers =
      std::ranges::count_if(slots_, [](const auto& row) { return row.second.state == working; });

  std::vector<Job> jobs;
  for (const auto& stream : listed) {
    if (workers + jobs.size() >= most_workers) break;
    if (stream.initiated_locally || stream.next_seq == 0) continue;
    Slot& slot = slots_[stream.stream_id];
    if (slot.state != waiting || clock_.instant() < slot.due) continue;
    slot.state = working;
    jobs.push_back({stream, slot.attempt});
  }
  return jobs;
}

void Schedule::exempt(const Job& job) {
  const std::lock_guard lock(mutex_);
  // No longer `working`, so it takes up none of the `most_workers` seats, yet the slot is kept
  // until settle.
  slots_[job.stream.stream_id].state = Slot::State::exempt;
}

Schedule::Verdict Schedule::settle(const Job& job, const WorkerReport& report) {
  const std::lock_guard lock(mutex_);
  const os::Instant now = clock_.instant();
  Verdict verdict;
  if (report.outcome.is_busy()) {
    verdict.breaker_window = trip_breaker(now);
  } else if (report.outcome.kind == DispatchOutcome::Kind::served) {
    breaker_open_until_ = {};
    // With the window at zero, the next trip starts from 2 s again.
    breaker_window_ = {};
  }
  const Slot next = slot_after(job, report, now, breaker_window_);
  slots_[job.stream.stream_id] = next;
  verdict.given_up = next.state == Slot::State::done && !report.outcome.is_served();
  return verdict;
}

// Being busy costs no attempt, but for a registry feed: the next round brings a fresher one.
Schedule::Slot Schedule::slot_after(const Job& job, const WorkerReport& report, os::Instant now,
                                    os::Duration window) {
  const bool busy = report.outcome.is_busy();
  const bool counts = !busy || report.family == StreamFamily::registry;
  const std::uint32_t attempt = job.attempt + (counts ? 1 : 0);
  if (report.outcome.kind != DispatchOutcome::Kind::failed || attempt >= attempt_budget) {
    return {.state = Slot::State::done};
  }
  // The wait grows with the attempts: 500 ms after the first failure, 1 s after the second.
  return {.attempt = attempt, .due = now + (busy ? window : attempt * retry_step)};
}

os::Duration Schedule::trip_breaker(os::Instant now) {
  // Runs under settle's lock, so it takes none. Trips in a row give 2, 4, 8, 16 and then 30 s: the
  // clamp lifts the first from 0 and cuts 32.
  breaker_window_ = std::clamp(2 * breaker_window_, first_window, longest_window);
  breaker_open_until_ = now + breaker_window_;
  return breaker_window_;
}

std::size_t Schedule::slot_count() const {
  const std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace kiv::dispatch
