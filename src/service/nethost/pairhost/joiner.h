// A joiner's side of a pairing, from the search for a member to the subnet in this node's stores.
#pragma once

#include <optional>
#include <string>

#include "link/ipc/pairing_messages.h"
#include "service/nethost/net_host.h"
#include "service/nethost/pairhost/join_fail.h"
#include "service/nethost/pairhost/subnet_mode.h"

namespace kiv::nethost {

struct JoinOrder {
  std::string subnet;
  std::string code;
  std::optional<transport::NodeAddr> responder_addr;  // Without one, a member is searched for.
};

// Gives whether this node trusted the member already. It can take minutes, and writes nothing
// unless the ceremony succeeds. The host's endpoint must be bound.
JoinResult<ipc::JoinTrust> pair_join(const NetHost& host, const JoinOrder& order,
                                     const RaiseNotice& raise);

}  // namespace kiv::nethost
