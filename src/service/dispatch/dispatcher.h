// The brain's loop that gives each inbound stream a worker thread and the server of its family.
// A thread that has served a stream waits a while for the next, so that a busy peer starts none.
#pragma once

#include <string>

#include "base/os/stop_flag.h"
#include "service/dispatch/family_table.h"

namespace kiv::dispatch {

// Runs until stopped. The daemon wakes it for each new stream, and it looks every 100 ms besides.
// When it loses the broker it logs DISPATCH_LOOP_FAIL and connects again. Workers that are still
// running at the stop finish on their own, so the servers must own what they use.
void run_dispatch_loop(const std::string& socket_name, FamilyTable families,
                       const os::StopFlag& stop);

}  // namespace kiv::dispatch
