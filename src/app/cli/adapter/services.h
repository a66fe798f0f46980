// Telling the daemon of an adapter's service.
#pragma once

#include "core/adapter/registry.h"

namespace kiv::cli {

// Whether the operator has read that no daemon runs to be told of a change.
enum class DaemonDown { unsaid, said };

// For an adapter that has just been registered: has its service started, if it declares one, and
// says what came of that. It never starts a daemon, and never fails its caller.
DaemonDown nudge_adapter_service(const Home& home, const adapter::RegisteredAdapter& registered);

// Has a running daemon publish the adapter web roots that the registry now names, and stop
// publishing the others. It never starts a daemon, and never fails its caller: it says when the
// daemon could not be told, which then catches up at its next start. That none runs it says only
// where a line has said so of the adapter's service already: the next daemon publishes the roots
// as it starts, and a change that has nothing else to wait for needs no word of it.
void nudge_serving_registry(const Home& home, DaemonDown down = DaemonDown::unsaid);

}  // namespace kiv::cli
