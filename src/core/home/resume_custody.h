// The process that is resuming an endpoint's session. While it may still be running, the endpoint
// is neither declared dead nor resumed a second time.
#pragma once

#include <optional>

#include "base/os/path.h"
#include "base/os/process_identity.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::home::resume_custody {

enum class Verdict {
  none,       // There is no record.
  in_flight,  // The recorded process is running.
  stale,      // The record was damaged or its process is gone, and it has been removed.
  unproven,   // The process cannot be examined. It gets the benefit of the doubt this once.
};

struct Custody {
  Verdict verdict = Verdict::none;
  std::optional<os::Pid> pid;  // Whenever the record could be read.

  bool operator==(const Custody&) const = default;
};

// A process whose start time cannot be read is not recorded, and ends any earlier custody.
Result<> mint(const Perch& perch, os::Pid pid);

// Removes or marks the record as the verdict says.
Custody read_custody(const Perch& perch,
                     os::ProcessIdentity (*identify)(os::Pid) = os::process_identity);
// Whether read_custody gives in_flight or unproven.
bool resume_in_flight(const Perch& perch);

// An absent record is no error.
Result<> clear(const Perch& perch);

}  // namespace kiv::home::resume_custody
