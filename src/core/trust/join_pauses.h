// The subnets whose joins this node holds back after wrong codes: identity/join-pauses.json. The
// daemon's pairing host alone writes it, whenever a count changes, for `kiv subnet status` to show;
// a daemon that starts forgets the counts, and so does the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/trust/stored.h"

namespace kiv::trust {

struct JoinPause {
  std::string subnet;
  std::uint32_t failures = 0;    // Failed ceremonies in a row.
  std::uint64_t until_secs = 0;  // Unix seconds by the ceremony clock; none is admitted before.
  // Where the failed ceremonies came from, each address once, the latest last.
  std::vector<std::string> from;

  bool operator==(const JoinPause&) const = default;
};

struct JoinPauses : Stored<JoinPauses> {
  static json::Store file(const Home& home);

  std::vector<JoinPause> pauses;

  // Those that still hold joins back at `now_secs`.
  std::vector<JoinPause> current(std::uint64_t now_secs) const;
  static Result<> save(const Home& home, const std::vector<JoinPause>& pauses);
};

// "joins paused until 2026-05-01T10:00:00Z (in 64s) after 7 failed attempts, from 192.0.2.7".
std::string describe_pause(const JoinPause& pause, std::uint64_t now_secs);

const json::Shape<JoinPause>& shape_of(json::For<JoinPause>);
const json::Shape<JoinPauses>& shape_of(json::For<JoinPauses>);

}  // namespace kiv::trust
