// The newest 64 agent sessions that ran in a perch, oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::home {

// Why a session started.
enum class SessionTrigger { boot, clear, compact };
const json::Names<SessionTrigger>& shape_of(json::For<SessionTrigger>);

struct SessionEntry {
  std::string ts;  // RFC 3339.
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::boot;
  std::optional<std::string> cwd;
  // Counts the perch's sessions from 0. The log assigns it; lines of older versions have none.
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> adapter;

  bool operator==(const SessionEntry&) const = default;
};
const json::Shape<SessionEntry>& shape_of(json::For<SessionEntry>);

namespace sessions_log {

// False, with nothing written, when the newest entry has the same session id. Appends take turns,
// so of several reports of one session exactly one is told true.
Result<bool> append(const Perch& perch, SessionEntry entry);

// The readers skip a damaged line, and take a log that cannot be read for an empty one.
std::vector<SessionEntry> read_all(const Perch& perch);
std::vector<SessionEntry> last_k(const Perch& perch, std::size_t k);
// An entry without an ordinal is given its position in the log.
std::vector<SessionEntry> last_k_with_ordinals(const Perch& perch, std::size_t k);

}  // namespace sessions_log
}  // namespace kiv::home
