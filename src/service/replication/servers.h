// The servers of the streams by which peers replicate: seal feeds, notification feeds, branch
// pulls and release queries. The registry's feed is in registry_feed.h.
#pragma once

#include "core/home/home.h"
#include "service/dispatch/family_table.h"

namespace kiv::replication {

// For the table of families.
dispatch::Server seal_feed_server(const Home& home);
dispatch::Server notif_feed_server(const Home& home);
dispatch::Server branch_pull_server(const Home& home);
dispatch::Server update_server(const Home& home);

// Where a served bundle is made.
Path serving_scratch_dir(const Home& home);
// Where a pulled bundle is received.
Path pulling_scratch_dir(const Home& home);

}  // namespace kiv::replication
