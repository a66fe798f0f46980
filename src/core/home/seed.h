// A seed tells the daemon which agent session belongs to which process tree, before that session's
// listener runs. The listener takes it again by the same parent pid.
#pragma once

#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "base/os/this_process.h"

namespace kiv::home {

struct Seed {
  os::Pid parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::string created;  // Unix seconds, in decimal.

  bool operator==(const Seed&) const = default;
};
const json::Shape<Seed>& shape_of(json::For<Seed>);

// The answer to a put or a take.
struct SeedResult {
  std::optional<Seed> seed;
};
const json::Shape<SeedResult>& shape_of(json::For<SeedResult>);

}  // namespace kiv::home
