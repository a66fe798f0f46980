// A psyche works unattended, so its failures must neither flood the log nor vanish. So many in a
// row set a latch, which shows in the endpoint's status record until the same work succeeds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/os/clock.h"
#include "core/home/home.h"
#include "core/home/perch.h"

namespace kiv::live {

enum class PsycheWork { turn, ingest };

// timed_out when the work was killed at its budget.
using PsycheOutcome = Result<>;

// For one thread.
class PsycheBudgets {
 public:
  PsycheBudgets(const Home& home, const PerchName& id, const os::Clock& clock)
      : id_(id), perch_(home, id), clock_(&clock) {}

  // Takes over the latches of an earlier brain. The counts start anew.
  void seed_latches_from_perch();

  // Time-outs are counted apart, and a success of either work forgives them.
  void note_outcome(PsycheWork work, const PsycheOutcome& outcome);

 private:
  struct Slot {
    const char* name;
    std::uint32_t count = 0;
    std::optional<std::string> latch;

    void clear() { *this = {name}; }
  };

  Slot& timeouts() { return slots_.back(); }
  void note_timeout(const Slot& work, const Error& error);
  void note_failure(Slot& work, const Error& error);
  void write_composed_stamp() const;

  PerchName id_;
  home::Perch perch_;
  const os::Clock* clock_;
  std::array<Slot, 3> slots_{{{"turn"}, {"ingest"}, {"timeout"}}};  // First by PsycheWork.
};

}  // namespace kiv::live
