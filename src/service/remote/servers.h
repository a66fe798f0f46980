// The owner's side of the cross-node verbs. Each stream gets at most one reply, and a request that
// the gate refuses gets none. A name that is no endpoint id is answered as an unknown endpoint is.
#pragma once

#include "core/home/home.h"
#include "service/dispatch/family_table.h"

namespace kiv::remote {

// For messages, forks, presence probes, knocks, their answers, invite codes, rest events, serve
// probes and digest pulls.
void add_request_servers(dispatch::FamilyTable& families, const Home& home);

// Whether this node holds the subnet, and has not detached from it.
bool is_serving_subnet(const Home& home, std::string_view subnet);

}  // namespace kiv::remote
