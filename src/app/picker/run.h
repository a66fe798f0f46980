// The full-screen endpoint picker.
#pragma once

#include "app/picker/outcome.h"
#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::picker {

// Runs until the user quits or chooses to run, attach to or wake an endpoint, and leaves that to
// the caller. The terminal is then as it was, and no key after the last one has been read. The text
// of a failure is a whole verdict line.
Result<Outcome> run(const Home& home);

}  // namespace kiv::picker
