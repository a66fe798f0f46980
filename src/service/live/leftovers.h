// Clears away what older releases left in a perch.
#pragma once

#include "core/home/home.h"
#include "service/live/ledger_resume.h"

namespace kiv::live {

// A psyche used to be a resident process. One is killed only when both its program and its command
// line show that it is that endpoint's.
void sweep_legacy_resident_psyches(const Home& home, Adapters adapters);

// Removes the ".live-bin" directories, and what earlier attempts left of them.
void gc_live_bin_dirs(const Home& home);

}  // namespace kiv::live
