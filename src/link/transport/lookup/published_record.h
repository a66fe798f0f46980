// A node's address record as it lies in the wide-area lookup: an item under the node's own key,
// signed by it, which any node of the lookup stores for anybody who asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/identity.h"
#include "link/transport/lookup/bencode.h"
#include "link/transport/node_addr.h"

namespace kiv::transport {

// Where the items of a key lie: what the lookup's nodes are compared with.
using LookupTarget = ByteArray<20>;
LookupTarget lookup_target(const protocol::PublicKey& key);

// What a put carries beside its token. `seq` orders the versions: the highest wins.
struct PublishedRecord {
  std::string value;  // The record's JSON, as a byte string.
  std::int64_t seq = 0;
  ByteArray<64> signature{};
};

// The record's relayed addresses come first, and direct ones are left out where they would make it
// larger than the lookup stores.
PublishedRecord sign_record(const protocol::Identity& identity, const NodeAddr& addr,
                            std::int64_t seq);

// The `k`, `salt`, `seq`, `sig` and `v` of a put's arguments.
void add_put_arguments(bencode::Dict& arguments, const protocol::PublicKey& key,
                       const PublishedRecord& record);

struct HeardRecord {
  NodeAddr addr;
  std::int64_t seq = 0;
};

// The record in a reply to a get, if it is one that `key` signed about itself. Anything else,
// a bad signature or a record that names another node included, is none.
std::optional<HeardRecord> check_record(const protocol::PublicKey& key,
                                        const bencode::Value& reply);

}  // namespace kiv::transport
