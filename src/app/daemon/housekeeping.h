// What a starting daemon sets straight in its home. Each step logs what it finds, and none fails.
#pragma once

#include "core/home/home.h"

namespace kiv::daemon {

// Removes the index locks that killed git processes have left in the context store.
void sweep_stale_git_locks(const Home& home);

// Detaches exactly the subnets that the settings name, whatever was attached or detached since.
void reset_attachments(const Home& home);

// Counts the perches by kind, and removes none.
void report_perch_census(const Home& home);

}  // namespace kiv::daemon
