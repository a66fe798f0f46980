// Lookup by node id across networks, through the mainline DHT's signed mutable items. Each node
// publishes its own address record under its key, and finds any other by that peer's key alone.
// Whatever it finds is a hint: the dial still proves the peer's key.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/os/poll.h"
#include "core/protocol/identity.h"
#include "link/transport/lookup/hint_source.h"

namespace kiv::transport {

struct WideAreaOptions {
  // Nodes of the lookup to start each search from, of either family. IPv6 ones are left out where
  // the host has no IPv6.
  std::vector<os::SocketAddr> servers;
  // What to publish, asked again whenever the interfaces change, whenever this wakes, and every
  // few seconds.
  std::function<NodeAddr()> own_addr;
  // Woken when `own_addr` may have changed otherwise: a relay server has lent an address, or
  // taken it back.
  std::shared_ptr<const os::Waker> addr_changed;
  // How long after a publishing that no node took, or that found no address to publish, it is
  // tried again.
  os::Duration retry_time = std::chrono::seconds(30);
};

// It has a thread of its own, which holds `identity` to sign the node's record with.
Result<std::unique_ptr<HintSource>> start_wide_area(const protocol::Identity& identity,
                                                    WideAreaOptions options);

}  // namespace kiv::transport
