/*
 * Turns settings and addresses into what a join tells the user about the network. `of` reduces the
 * configuration and this node's address record to three flags, and `searched` and `causes` work
 * from those flags and their arguments alone. `causes` tests each condition by itself, so several
 * lines may come out together, and an empty text means that none fits.
 */
#include "app/cli/subnet/join_network.h"

#include <algorithm>

#include "base/os/socket_addr.h"
#include "base/text/split.h"

namespace kiv::cli::subnet {
namespace {

// A relay URL is reachable from anywhere the relay is.
bool is_private(const std::string& addr) {
  // Text that does not parse as a socket address counts as not private, so one such entry makes
  // all_private false.
  const auto ip = os::SocketAddr::parse(addr);
  return ip && ip->is_private();
}

std::vector<std::string> ips_of(const json::Value& record) {
  std::vector<std::string> ips;
  for (const json::Value& addr : record["addrs"].items()) {
    // Entries without an "Ip" string are skipped and do not count against only_private.
    if (const auto ip = addr["Ip"].as_string()) ips.emplace_back(*ip);
  }
  return ips;
}

// Whether every address is one that only its own network reaches. False for none.
bool all_private(const std::vector<std::string>& addrs) {
  return !addrs.empty() && std::ranges::all_of(addrs, is_private);
}

}  // namespace

JoinNetwork JoinNetwork::of(const home::DaemonConfig& config, const json::Value& own) {
  return {.relay = config.relay != home::RelayMode::disabled && !config.relay_servers.empty(),
          .lookup = !config.lookup_servers.empty(),
          .only_private = all_private(ips_of(own))};
}

std::string JoinNetwork::searched() const {
  std::string where = "LAN";
  if (lookup) where += " + DHT";
  if (relay) where += " + relay";
  return where;
}

std::string JoinNetwork::causes(const std::vector<std::string>& member,
                                bool member_answered) const {
  std::string lines;
  if (!member_answered && !lookup) {
    lines +=
        "- No `lookup_servers` are set in daemon.json, so only this LAN was searched: a member on "
        "another network is not found (docs/settings.md).\n";
  }
  const bool member_private = all_private(member);
  if (member_private) {
    lines += fmt::format(
        "- The member offers only private addresses ({}), which another network cannot reach.\n",
        text::join(member, ", "));
  }
  // Where nothing answered and only the LAN was searched, the way past the LAN is not the cause.
  const bool beyond_lan = member_answered || lookup;
  if (only_private && beyond_lan && (member_private || !member_answered) && !relay) {
    lines += member_private
                 ? "- Both machines are behind routers that translate addresses (NAT): neither can "
                   "open a direct path to the other.\n"
                 : "- This machine is behind a router that translates addresses (NAT): its own "
                   "addresses are private, and a member behind a router too cannot be reached "
                   "directly.\n";
  }
  // lookup is enough by itself: after a search past the LAN this line appears even if this machine
  // has a public address.
  if (!relay && beyond_lan && (lookup || member_private || only_private)) {
    lines +=
        "- No relay server is configured here (`relay_servers` in daemon.json): machines on two "
        "networks that cannot reach each other directly meet only through one "
        "(docs/settings.md).\n";
  }
  return lines;
}

}  // namespace kiv::cli::subnet
