// What an address record, in its JSON form, says about relays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"

namespace kiv::nethost {

// In the record's order. Whatever is not of the expected form is passed over.
std::vector<std::string> addr_relay_urls(const json::Value& addr);
// The first of them.
std::optional<std::string> addr_home_relay(const json::Value& addr);

// The path that a connection's record names: "direct 192.0.2.1:4000", "relayed via turn:…", or
// "unknown" when it names none.
std::string path_of(const json::Value& addr);
// The same of an entry in the daemon's list of peers' paths, which for a peer that it keeps silent
// after its last connection ended says "no connection (the last was relayed via turn:…)".
std::string peer_path_of(const json::Value& peer);

}  // namespace kiv::nethost
