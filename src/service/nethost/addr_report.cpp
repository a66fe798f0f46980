/*
 * Reads relay and direct paths out of address records and words them for a status report.
 */
#include "service/nethost/addr_report.h"

#include <fmt/format.h>

namespace kiv::nethost {

std::vector<std::string> addr_relay_urls(const json::Value& addr) {
  std::vector<std::string> urls;
  for (const json::Value& path : addr["addrs"].items()) {
    if (const auto url = path["Relay"].as_string()) urls.emplace_back(*url);
  }
  return urls;
}

std::optional<std::string> addr_home_relay(const json::Value& addr) {
  const auto urls = addr_relay_urls(addr);
  return urls.empty() ? std::nullopt : std::optional(urls.front());
}

std::string path_of(const json::Value& addr) {
  // The whole list is searched for an IP entry first, so a direct path wins even when a relay is
  // listed before it.
  for (const json::Value& path : addr["addrs"].items()) {
    if (const auto ip = path["Ip"].as_string()) return "direct " + std::string(*ip);
  }
  if (const auto relay = addr_home_relay(addr)) return "relayed via " + *relay;
  return "unknown";
}

std::string peer_path_of(const json::Value& peer) {
  const std::string path = path_of(peer["addr"]);
  // Only an explicit false counts: an entry without the field is reported as connected.
  return peer["connected"].as_bool() == false ? fmt::format("no connection (the last was {})", path)
                                              : path;
}

}  // namespace kiv::nethost
