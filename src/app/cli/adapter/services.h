// Telling the daemon of an adapter's service.
#pragma once

#include "core/adapter/registry.h"

namespace kiv::cli {

// For an adapter that has just been registered: has its service started, if it declares one, and
// says what came of that. It never starts a daemon, and never fails its caller.
void nudge_adapter_service(const Home& home, const adapter::RegisteredAdapter& registered);

// Has a running daemon publish the adapter web roots that the registry now names, and stop
// publishing the others. It never starts a daemon, and never fails its caller: it says when the
// daemon could not be told, which then catches up at its next start.
void nudge_serving_registry(const Home& home);

}  // namespace kiv::cli
