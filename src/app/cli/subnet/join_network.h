// What this machine's settings and addresses say of where a join searches, and of why it may not
// get through to a member.
#pragma once

#include <string>
#include <vector>

#include "base/json/value.h"
#include "core/home/daemon_config.h"

namespace kiv::cli::subnet {

struct JoinNetwork {
  bool relay = false;         // A relay server is configured and relays are not disabled.
  bool lookup = false;        // There are DHT nodes to find a member on another network.
  bool only_private = false;  // This node listens at private addresses alone.

  // `own` is the address record of this node's endpoint, as the daemon's net status gives it.
  static JoinNetwork of(const home::DaemonConfig& config, const json::Value& own);

  // "LAN", "LAN + DHT", "LAN + DHT + relay".
  std::string searched() const;

  // One line for each cause that fits, each ending in a line feed. `member` holds the addresses of
  // a member that answered, and is empty when none did.
  std::string causes(const std::vector<std::string>& member, bool member_answered) const;
};

}  // namespace kiv::cli::subnet
