// The pages of this process's executable that it keeps mapped.
#pragma once

#include <cstddef>
#include <memory>

#include "base/os/clock.h"
#include "base/os/periodic.h"
#include "base/text/result.h"

namespace kiv::os {

// Unmaps the pages of the executable's code and read-only data that this process has mapped, so
// that what it keeps is what it runs from then on: the kernel maps each one back from the page
// cache, and 64 KiB or so around it, when it is next run or read. A page whose copy is the
// process's own (data that the loader relocated, a debugger's breakpoint) is never let go. The
// number of bytes let go, as far as the kernel told.
Result<std::size_t> let_go_of_code();

// Lets go of the executable's pages every period, on a thread of its own, until it is destroyed.
// A daemon maps at start the code of its whole start-up, and of each burst of work since, and
// kept it all for as long as it ran: what it keeps is then what it ran in the last period.
Result<std::unique_ptr<Periodic>> start_code_release(Duration period);

}  // namespace kiv::os
