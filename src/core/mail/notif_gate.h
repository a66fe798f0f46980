// A notification may be dismissed, or expire, while its "notify" event waits in a spool.
#pragma once

#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "core/home/home.h"
#include "core/home/spool.h"

namespace kiv::mail {

// The messages of one drain, less the notices known to be no longer live and the second copies of
// one; a diagnostic line tells of each. The store is opened only when there is a notice.
std::vector<home::SpooledMsg> retain_deliverable(const Home& home,
                                                 std::vector<home::SpooledMsg> drained,
                                                 const os::Clock& clock = os::system_clock());

}  // namespace kiv::mail
