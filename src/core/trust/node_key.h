// This node's identity, kept as its secret seed in identity/node.key. It is made once and never
// rewritten: peers would not know a node whose key had changed.
#pragma once

#include <optional>

#include "core/home/home.h"
#include "core/protocol/identity.h"

namespace kiv::trust {

// Processes that create the key at once all get the one that is stored. A corrupt file fails with
// invalid_data and stays.
Result<protocol::Identity> load_or_create_node_key(const Home& home);

// None when the file is absent, unreadable or corrupt.
std::optional<protocol::Identity> load_existing_node_key(const Home& home);

// The public key, made if need be. None when that fails.
std::optional<NodeId> own_node_hex(const Home& home);

}  // namespace kiv::trust
