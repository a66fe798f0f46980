// Whether the host's firewall admits inbound UDP to the port on which peers reach the daemon. A
// firewall that silently drops it makes joins and pairing toward this node fail with no error on
// either side, so the daemon asks the firewall tools once per network start, records the verdict
// in identity/inbound.json and warns on its standard error. It never changes a rule: the verdict
// carries the command that would fix or check it, for the operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/os/run.h"
#include "core/home/home.h"
#include "core/trust/inbound.h"
#include "service/firewall/tool_run.h"

namespace kiv::firewall::inbound {

// One backend as probed.
struct Absent {};    // Its tools cannot be run, and nothing says it is configured.
struct Inactive {};  // Installed, not enforcing.
struct Rules {       // Active, with its listing.
  std::string text;
  bool operator==(const Rules&) const = default;
};
struct Unreadable {};  // Active or configured to be, but its rules cannot be listed: not root.
using FwState = std::variant<Absent, Inactive, Rules, Unreadable>;

struct Probe {
  std::string backend;  // "ufw", "firewalld" or "nftables"
  FwState state;
};

// Starts the check on a thread of its own and returns at once. The check's tool runs, up to five
// of three seconds each, never hold up the network start.
void verify_and_record_self(const Home& home, std::uint16_t port);

// Probes ufw, firewalld and nftables, in that order and each to its end, and decides.
trust::InboundVerdict verify(const HostPaths& host, std::uint16_t port);

// The first backend that is active decides, even when a later one would admit the port.
trust::InboundVerdict decide_linux(const std::vector<Probe>& probes, std::uint16_t port);

// Whether a line of the listing admits the port over UDP and none of its words refuses: ufw's and
// firewalld's "4433/udp", or nftables' "udp dport 4433" and "udp dport { 53, 4433 }". The port
// is matched whole, with its own protocol.
bool listing_admits(std::string_view text, std::uint16_t port);

// An nftables ruleset admits the port as a listing does, and also when every chain that filters
// what arrives (hooked at input, or a filter chain at prerouting or ingress) accepts by policy and
// holds no rule that could refuse or pass the packet on. A ruleset with no such chain filters
// nothing that arrives, so it admits every port.
bool nft_ruleset_admits(std::string_view text, std::uint16_t port);

FwState probe_ufw(const HostPaths& host);
FwState probe_firewalld();
FwState probe_nft();

// Runs a probe's tool, found on PATH, within three seconds. None when it could not be started or
// did not end in time, in which case it is killed with all that it started; any exit status is an
// output.
std::optional<os::RunOutput> bounded(std::string program, Args args);

std::string linux_fix(std::string_view backend, std::uint16_t port);
std::string linux_check(std::string_view backend, std::uint16_t port);

// The firewall step of placing the executable: on this platform it changes nothing, and only
// reports whether the operator switched it off with KIV_INSTALL_NO_FIREWALL.
enum class PlacementOutcome { nothing_to_do, gated };
PlacementOutcome reconcile_on_placement();

}  // namespace kiv::firewall::inbound
