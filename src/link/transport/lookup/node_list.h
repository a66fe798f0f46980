// Nodes of the wide-area lookup as its messages list them: an id, an address and a port each, the
// IPv4 ones under "nodes" and the IPv6 ones under "nodes6".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/os/socket_addr.h"
#include "base/text/bytes.h"
#include "link/transport/lookup/bencode.h"

namespace kiv::transport {

struct ListedNode {
  os::SocketAddr addr;
  ByteArray<20> id;
};

// The key of a reply under which nodes of the family are listed.
std::string_view nodes_key(os::IpFamily family);

// One entry of such a list.
std::string compact_node(const ByteArray<20>& id, const os::SocketAddr& addr);

// The entries of a list of nodes of the family. Those with port 0, and IPv4 ones listed as IPv6,
// are left out.
std::vector<ListedNode> compact_nodes(std::string_view nodes, os::IpFamily family);

// The families of nodes that a query wants to hear of: those that its "want" names, or its own.
std::vector<os::IpFamily> wanted_families(const bencode::Value& arguments, os::IpFamily own);

}  // namespace kiv::transport
