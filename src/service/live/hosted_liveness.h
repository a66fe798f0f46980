// A status record goes stale when a harness or a relay dies without a word.
#pragma once

#include <functional>
#include <vector>

#include "core/home/home.h"
#include "core/home/info.h"
#include "service/live/census.h"

namespace kiv::live {

bool is_live_agent(const home::InfoJson& info);

// Whether the broker, asked again, has a session for the endpoint or is building one; true where it
// cannot be asked, which says nothing of its sessions.
using HasSessionNow = std::function<bool(const PerchName&)>;

// Corrects each record that the census or a recorded process shows to be wrong, with a line for
// every change. Gives the endpoints that it took offline.
//
// A census is taken before the records are read, and a session that the broker began meanwhile
// may have a program that has bound already: an endpoint is taken offline for want of a session
// only once `has_session_now` has said that it still has none.
std::vector<PerchName> reconcile_hosted_liveness(const Home& home, const Census& census,
                                                 const HasSessionNow& has_session_now);

}  // namespace kiv::live
