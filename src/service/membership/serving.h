// Ceasing to serve a subnet: for a while, or for good.
#pragma once

#include <cstddef>

#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::membership {

// Holds until the daemon next starts. Gives whether it was a change.
Result<bool> set_detached(const Home& home, const SubnetName& subnet, bool detach);
// What each start of the daemon goes back to.
Result<> set_detached_at_start(const Home& home, const SubnetName& subnet, bool detach);

enum class LeaveFault {
  subnet_store,  // Nothing was changed.
  roster,        // The seeds are gone already.
};

// Forgets the subnet's seeds, roster and registry. Gives the number of members dropped.
Result<std::size_t, ErrorOf<LeaveFault>> leave(const Home& home, const SubnetName& subnet);

}  // namespace kiv::membership
