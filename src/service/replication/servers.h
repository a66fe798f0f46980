// The servers of the streams by which peers replicate: seal feeds, notification feeds and branch
// pulls.
#pragma once

#include "core/home/home.h"
#include "service/dispatch/family_table.h"

namespace kiv::replication {

void add_replication_servers(dispatch::FamilyTable& families, const Home& home);

// Where a served bundle is made.
Path serving_scratch_dir(const Home& home);
// Where a pulled bundle is received.
Path pulling_scratch_dir(const Home& home);

}  // namespace kiv::replication
