// Asking a home's daemon about adapters' services. Neither call starts a daemon.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/home/home.h"
#include "service/supervisor/messages.h"  // IWYU pragma: export

namespace kiv::supervisor {

// Of one adapter, or of all. Fails with timed_out after five seconds.
Result<std::vector<ServiceStatus>> adapter_service_status(const Home& home,
                                                          std::optional<std::string> only);

// Has the adapter's service started or stopped, as its registration now says, and waits for that.
Result<std::vector<OptionOutcome>> adapter_service_reconcile(
    const Home& home, std::string adapter, ReconcileReason reason = ReconcileReason::registration);

}  // namespace kiv::supervisor
