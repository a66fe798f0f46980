// Whether an endpoint whose session the daemon hosted still has it. Only the daemon corrects the
// record, whose "online" would otherwise outlast a daemon that stopped and took its sessions along.
#pragma once

#include <vector>

#include "core/home/home.h"
#include "core/home/perch_entries.h"

namespace kiv::endpoint {

// The home's perches as a listing shows them. An endpoint that its record calls online, whose
// session ran in the daemon's terminals, is not alive when no daemon holds the home and the
// session's first process is gone. The records are left as they are: the next daemon's live host
// corrects them.
std::vector<home::PerchRecord> listed_records(const Home& home);

}  // namespace kiv::endpoint
