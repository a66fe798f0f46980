// Whether an endpoint on all interfaces binds both IP families or only one.
#pragma once

#include <string_view>

#include "base/text/result.h"
#include "link/transport/relay_choice.h"

namespace kiv::transport {

enum class FamilyChoice { both, ipv4_only, ipv6_only };

// Set, and to none of "", "0", "no" and "false", whatever the case and the white space around it.
bool env_flag(std::string_view name);

// A public resolver.
struct ProbeTargets {
  std::string_view ipv4 = "9.9.9.9:443";
  std::string_view ipv6 = "[2620:fe::fe]:443";
};

// KIV_DISABLE_IPV4 and KIV_DISABLE_IPV6 decide if either is set. Otherwise the probes do, but only
// when there is a relay to reach.
Result<FamilyChoice> decide_bind_families(const RelayChoice& relay,
                                          const ProbeTargets& targets = {});

}  // namespace kiv::transport
