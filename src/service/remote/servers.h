// The owner's side of the cross-node verbs. Each stream gets at most one reply, and a request that
// the gate refuses gets none. A name that is no endpoint id is answered as an unknown endpoint is.
#pragma once

#include "core/home/home.h"
#include "service/dispatch/family_table.h"

namespace kiv::remote {

// For the table of families, one for each family of request.
dispatch::Server message_server(const Home& home);
dispatch::Server fork_server(const Home& home);
dispatch::Server presence_server(const Home& home);
dispatch::Server knock_server(const Home& home);
dispatch::Server knock_answer_server(const Home& home);  // Answers to knocks that this node sent.
dispatch::Server redeem_server(const Home& home);        // Invite codes.
dispatch::Server rest_server(const Home& home);          // Wake and suspend.
dispatch::Server serve_probe_server(const Home& home);
dispatch::Server digest_pull_server(const Home& home);

// Whether this node holds the subnet, and has not detached from it.
bool is_serving_subnet(const Home& home, std::string_view subnet);

}  // namespace kiv::remote
