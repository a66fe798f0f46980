// Telling the daemon of an adapter's service.
#pragma once

#include "core/adapter/registry.h"

namespace kiv::cli {

// For an adapter that has just been registered: has its service started, if it declares one, and
// says what came of that. It never starts a daemon, and never fails its caller.
void nudge_adapter_service(const Home& home, const adapter::RegisteredAdapter& registered);

}  // namespace kiv::cli
