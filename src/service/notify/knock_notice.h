// Tells an endpoint of this node what became of a knock or an invite code that concerns it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/os/clock.h"
#include "core/peer/registry.h"
#include "service/notify/policy.h"

namespace kiv::notify {

struct KnockNotice {
  std::string party;  // The endpoint to tell.
  std::string from_id;
  std::optional<std::string> other_node;
  std::optional<std::string> coalesce_key;
  std::string body;
};

// The notice stays on this node. A party that is not live meets it at its next boundary.
Result<> notify_knock_party(const Home& home, KnockNotice notice,
                            const os::Clock& clock = os::system_clock());

// Of the subnets in which the party is visible, the first where the other node has an endpoint, or
// else the first.
std::optional<SubnetName> courtesy_subnet(const NotifSurfacePolicy& policy,
                                          const peer::Registries& snapshots, std::string_view party,
                                          std::optional<std::string_view> other_node);

}  // namespace kiv::notify
