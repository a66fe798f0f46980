// Reading firewalld and the one policy through which the admission works there. The operator
// provisions that policy; nothing here creates, changes or reloads anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/firewall/tool_run.h"

namespace kiv::firewall {

inline constexpr std::string_view policy_name = "kiv-bootstrap-tcp";
inline constexpr std::string_view policy_description = "kiv-core bootstrap TCP admission v1";

// firewalld keeps a running configuration and the one that it loads on a reload.
enum class View { runtime, permanent };

// No when firewalld is absent or its service is demonstrably stopped, which lets nftables be
// chosen; an error when it cannot be told, which must stop the choice.
Result<bool> firewalld_active(const HostPaths& host);

Result<std::vector<std::string>> policy_names(const HostPaths& host, View view);

// Whether the permanent policy exists; it fails when it exists with another description.
Result<bool> policy_owned(const HostPaths& host);

// The TCP ports that the policy admits, provided its whole scope is the unrestricted shape that
// the admission takes: from any zone to the host, single TCP ports and nothing else.
Result<std::vector<std::uint16_t>> policy_snapshot(const HostPaths& host, View view);
// The same, of what `firewall-cmd --verbose --info-policy` printed.
Result<std::vector<std::uint16_t>> policy_ports(std::string_view listing, View view);

// The running policy's ports; fails with the provisioning instructions when it does not run.
Result<std::vector<std::uint16_t>> firewalld_policy(const HostPaths& host);

// "--policy=kiv-bootstrap-tcp"
std::string policy_arg();
// The arguments of a firewall-cmd query or change, made for that view.
Args in_view(View view, Args args);

}  // namespace kiv::firewall
