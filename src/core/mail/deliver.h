// The road of a message to an endpoint's listener on this node, and whether a message has somewhere
// to go. Which road a message takes is decided above, by the one table of local roads. Any thread
// may call these.
#pragma once

#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::mail {

// All three are false for a name that breaks the id rule.

// It has its ready marker, and is alive.
bool is_online(const Home& home, const PerchName& id);
// It has a status record.
bool perch_exists(const Home& home, const PerchName& id);
// Either: a message has somewhere to go.
bool is_reachable(const Home& home, const PerchName& id);

// What may enter of a sender's text: trimmed, and without the attributes that only a receiver adds.
std::string prepare_body(std::string_view body);

// Whether the endpoint's listener took the message, as it stands: it read the frame and closed the
// connection. When it did not, the message is still the caller's.
bool deliver_tcp(const Home& home, const PerchName& to, std::string_view from,
                 std::string_view body);

}  // namespace kiv::mail
