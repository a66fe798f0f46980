// The multicast DNS messages of a lookup (RFC 6762). A node's name is its key in base32, followed
// by
// "._kiv._udp.local"; its TXT record has one "ip=<address>" for each address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "link/transport/node_addr.h"

namespace kiv::transport {

std::string encode_question(const NodeId& id);
// With the IP addresses of the record.
std::string encode_answer(const NodeAddr& addr);

struct MdnsMessage {
  std::vector<NodeId> questions;
  std::vector<NodeAddr> answers;
};

// What any bytes say about nodes, up to where they stop making sense.
MdnsMessage decode_mdns(std::string_view packet);

}  // namespace kiv::transport
