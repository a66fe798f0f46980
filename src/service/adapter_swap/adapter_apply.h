// Installing a new version of an adapter under the sessions that run it: its services are stopped
// and held, the changed files swapped in, and every session's translation program started afresh
// from the installed tree.
#pragma once

#include "service/broker/kind_table.h"
#include "service/supervisor/service_set.h"

namespace kiv::adapter_swap {

// Answers "adapter-apply". Without a service set no service is stopped. The set belongs to the
// caller, and must outlive every request: the daemon's is never destroyed.
void add_adapter_apply_kind(broker::KindTable& kinds, supervisor::ServiceSet* services);

}  // namespace kiv::adapter_swap
