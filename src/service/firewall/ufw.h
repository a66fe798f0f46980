// Reading ufw: whether it is in force, its numbered rules, and the owned markers among its
// configured rules. Nothing here changes the firewall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/firewall/tool_run.h"

namespace kiv::firewall {

// A systemd unit's ActiveState, as far as the admission cares.
enum class UnitState {
  inactive,
  present,       // active, failed, reloading, activating or deactivating
  undetermined,  // the query failed, or said something else
};
UnitState unit_state(const HostPaths& host, std::string_view unit);

// No when ufw is absent or demonstrably off, which lets another backend be chosen. A ufw that is
// configured but cannot be read is an error, which must stop the choice.
Result<bool> ufw_active(const HostPaths& host);

// One line of `ufw status numbered`.
struct UfwRule {
  std::uint32_t number = 0;
  std::string
      rule;  // The words before the first "#", one space apart: "5470/tcp ALLOW IN Anywhere".
  std::string comment;  // After the first "#", trimmed; empty without one.

  bool operator==(const UfwRule&) const = default;
};

// In listing order. Any line that is not understood fails the whole listing.
Result<std::vector<UfwRule>> ufw_rules(const HostPaths& host);
// The same, of what `ufw status numbered` printed.
Result<std::vector<UfwRule>> ufw_numbered(std::string_view listing);

// What an owned rule admits: one TCP port from anywhere, as ufw lists it for IPv4 or for its IPv6
// twin. Anything narrower or wider fails, and is left alone.
struct UfwScope {
  std::uint16_t port = 0;
  bool ipv6 = false;
};
Result<UfwScope> ufw_scope(const UfwRule& rule);

// Whether the configured rules hold a marker of any binder, for a ufw that has no live list.
Result<bool> ufw_config_owned(const HostPaths& host);

// A port from 1 to 65535 followed by `suffix`, such as "5470/tcp".
std::optional<std::uint16_t> port_with_suffix(std::string_view word, std::string_view suffix);

}  // namespace kiv::firewall
