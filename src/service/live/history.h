#pragma once

#include <string>
#include <vector>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "core/adapter/command_template.h"
#include "core/adapter/transcript_tables.h"
#include "core/home/perch.h"

namespace kiv::live {

// An agent session's transcript, reached as the adapter's [history] says: its lines that are not
// blank, without white space at their ends.
Result<std::vector<std::string>> fetch_history(const adapter::History& history,
                                               const adapter::KeyMap& keys,
                                               const home::Perch& perch, os::Duration budget);

}  // namespace kiv::live
