// Which streams are to be served now: the limit on workers, retries and the circuit breaker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/os/clock.h"
#include "link/ipc/net_messages.h"
#include "service/dispatch/outcome.h"

namespace kiv::dispatch {

struct Job {
  ipc::NetStreamInfo stream;
  std::uint32_t attempt = 0;
};

// For any number of threads. It does no I/O.
class Schedule {
 public:
  static constexpr std::size_t most_workers = 8;
  static constexpr std::uint32_t attempt_budget = 3;

  struct Verdict {
    // Nothing more will be tried, though the stream was not served.
    bool given_up = false;
    // For how long this outcome has opened the breaker.
    std::optional<os::Duration> breaker_window;
  };

  explicit Schedule(const os::Clock& clock) : clock_(clock) {}

  // While it is, the daemon is left alone.
  bool breaker_open() const;

  // Takes the daemon's whole listing, and forgets the streams that have left it. Each job that it
  // gives must be settled.
  std::vector<Job> take_due(const std::vector<ipc::NetStreamInfo>& listed);
  // The job goes on, but no longer counts as one of the workers.
  void exempt(const Job& job);
  Verdict settle(const Job& job, const WorkerReport& report);

  std::size_t slot_count() const;

 private:
  struct Slot {
    enum class State { working, exempt, waiting, done };

    State state = State::waiting;
    std::uint32_t attempt = 0;
    os::Instant due{};
  };

  static Slot slot_after(const Job& job, const WorkerReport& report, os::Instant now,
                         os::Duration window);
  os::Duration trip_breaker(os::Instant now);

  const os::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Slot> slots_;
  os::Instant breaker_open_until_{};
  os::Duration breaker_window_{};  // The last one; zero since a stream was served.
};

}  // namespace kiv::dispatch
