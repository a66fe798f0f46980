// A status record goes stale when a harness or a relay dies without a word.
#pragma once

#include <vector>

#include "core/home/home.h"
#include "core/home/info.h"
#include "service/live/census.h"

namespace kiv::live {

bool is_live_agent(const home::InfoJson& info);

// Corrects each record that the census or a recorded process shows to be wrong, with a line for
// every change. Gives the endpoints that it took offline.
std::vector<PerchName> reconcile_hosted_liveness(const Home& home, const Census& census);

}  // namespace kiv::live
