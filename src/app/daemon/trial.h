// A release that has just been applied runs on trial. It is promoted when its brain reports ready
// from the very bytes that were staged, and is otherwise rolled back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/os/path.h"

namespace kiv::daemon {

struct Settled {};

struct Candidate {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> prior_version;
  Path rollback_binary;
};

struct RolledBack {
  std::uint64_t quarantined = 0;
  std::uint64_t running = 0;
  Path rollback_binary;

  bool operator==(const RolledBack&) const = default;
};

using AppliedState = std::variant<Settled, Candidate, RolledBack>;

// Where the state of updates is kept. Only the supervisor's thread calls it.
class TrialEnv {
 public:
  virtual ~TrialEnv() = default;

  virtual AppliedState applied_state() = 0;
  // The signed SHA-256 of the staged executable, in hexadecimal.
  virtual std::optional<std::string> staged_artifact_hash() = 0;
  virtual void record_promoted(std::uint64_t version) = 0;
  virtual void record_rolled_back(const RolledBack& rollback) = 0;
};

// For a candidate that has reported ready: promotes it, unless it runs other bytes than the staged
// ones. A hash that is missing is logged and does not count against it.
bool promote_if_genuine(TrialEnv& env, const Candidate& candidate, std::uint64_t generation,
                        const std::optional<std::string>& ready_hash);

void roll_back(TrialEnv& env, const Candidate& candidate);

}  // namespace kiv::daemon
