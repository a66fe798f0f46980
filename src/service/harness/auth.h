// Whether a caller may act for an endpoint.
#pragma once

#include <optional>
#include <string>

#include "core/home/home.h"

namespace kiv::harness {

// What the caller presents. Neither is ever empty.
struct Proof {
  std::optional<std::string> token;
  std::optional<std::string> session_id;

  // A flag that is absent gives way to $KIV_API_TOKEN or $FEN_SESSION_ID; an empty one does not.
  static Proof resolve(std::optional<std::string> token_flag,
                       std::optional<std::string> session_flag);
};

enum class AuthOutcome { ok, no_perch, refused };

// By the perch's token or its session id. When the process that held the perch is dead, and no
// session that the daemon hosts for the endpoint runs, a session that belongs to nobody else takes
// the perch over, and a line on standard error says so. The session that the record names speaks
// for the endpoint only until the daemon starts another one for it: a report still on its way from
// one that a restart ended is refused.
AuthOutcome authenticate(const Home& home, const PerchName& id, const Proof& proof);

// Whether a caller that the gate let in is admitted still, without a take-over. For a report that
// must not take effect once the daemon has started another session for the endpoint: checked
// again under the perch's lock (home::lock_perch_sentinel), which the daemon takes once it has
// recorded a new session, it is taken before that session begins or not at all.
bool still_admitted(const Home& home, const PerchName& id, const Proof& proof);

// By the session that started the worker, or its parent's present one. No token counts.
AuthOutcome worker_authenticate(const Home& home, const PerchName& worker, const Proof& proof);

}  // namespace kiv::harness
