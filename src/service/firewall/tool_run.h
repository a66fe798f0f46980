// Running the host's firewall tools. Every query and change of the firewall goes through
// `command`: the tool is found, run with no shell under a deadline, its outputs are capped, and
// each run leaves one line on standard error:
//
//   bootstrap-firewall leg=nft program=/usr/sbin/nft wall_ms=4 outcome=completed
//
// Every failure in this module is one text for the operator, carried as an Error of kind other.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::firewall {

// Where the host keeps what decides how its firewall is read. Tests point them elsewhere.
struct HostPaths {
  Path ufw_dir = "/etc/ufw";
  Path firewalld_dir = "/etc/firewalld";
  // Searched for a tool after PATH, in order.
  std::vector<Path> tool_dirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

  Path ufw_conf() const { return ufw_dir / "ufw.conf"; }
};

inline constexpr std::chrono::seconds tool_deadline{3};
// Per output; a stream of exactly this size is still taken.
inline constexpr std::size_t output_cap = 1'048'576;

using Args = std::vector<std::string>;

// The first regular file of that name in an absolute PATH entry, else in the host's tool
// directories. Whether it may be executed is found out by running it.
std::optional<Path> executable(const HostPaths& host, std::string_view name);

// Runs the tool found for `name` within tool_deadline, for its standard output. A tool that cannot
// be found fails with "<name> is unavailable" and is not logged.
Result<std::string> command(const HostPaths& host, std::string_view name, const Args& args);

// Runs `program` and gives its standard output when it exits with status 0. Standard error only
// goes into the failure text of a non-zero exit. The program and all that it started are killed at
// the deadline; output that a descendant still holds open when the tool has ended is a failure.
Result<std::string> run(std::string_view leg, const Path& program, const Args& args,
                        os::Duration timeout);

// KIV_INSTALL_NO_FIREWALL, with any value, the empty one too, switches every change off.
Result<> mutation_permitted();

}  // namespace kiv::firewall
