// presence.json: the endpoint at which the user, or an agent, was last reported to be.
#pragma once

#include "base/os/clock.h"
#include "core/home/home.h"

namespace kiv::harness {

Result<> record_presence(const Home& home, const PerchName& id,
                         const os::Clock& clock = os::system_clock());

}  // namespace kiv::harness
