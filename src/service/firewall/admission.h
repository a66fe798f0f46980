// The owned admission of the bootstrap port: inbound TCP to it, through exactly one admission that
// carries the binder's marker, on the backend in force.
//
//   ufw        a rule inserted at position 1, and the IPv6 twin that ufw adds
//   firewalld  the port in the running configuration of the provisioned policy, and the marker as
//              its permanent short text; never a reload
//   nftables   a rule at the head of the sole inet filter input chain
#pragma once

#include <cstdint>

#include "base/os/path.h"
#include "service/firewall/tool_run.h"

namespace kiv::firewall {

// Takes the host from any state to exactly the expected admission, or stops with a text. It
// refuses before changing anything when the operator's own configuration would be disturbed; then
// it clears every owned admission, adds a fresh one and verifies it. Not atomic: what a failed run
// added, the next clean-up removes.
Result<> reconcile(const HostPaths& host, const Path& binder, std::uint16_t port);

// Whether exactly the expected admission is there, with its scope, ahead of whatever could
// override it. No when the state is readable but not that; a failure when it cannot be judged.
Result<bool> verify(const HostPaths& host, const Path& binder, std::uint16_t port);

}  // namespace kiv::firewall
