// Which relay servers an endpoint knows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "link/transport/node_addr.h"
#include "link/transport/path/turn_path.h"

namespace kiv::transport {

struct RelayChoice {
  // The built-in servers, of which there are none.
  static RelayChoice preset() { return {}; }
  static RelayChoice custom(std::vector<RelayUrl> servers) { return {std::move(servers)}; }
  static RelayChoice disabled() { return {}; }
  // The user's own relay servers, each of which lends the endpoint an address.
  static RelayChoice turn(std::vector<TurnServer> servers, std::vector<std::string> urls = {},
                          std::vector<RelayState> unusable = {}) {
    return {{}, std::move(servers), std::move(urls), std::move(unusable)};
  }

  // Of the preset: a known one turns on the family probes.
  std::vector<RelayUrl> servers;
  std::vector<TurnServer> turn_servers;
  // As the user wrote each of `turn_servers`; where there is none, its address.
  std::vector<std::string> turn_urls;
  // Those that the user named but that cannot be used, with why: they are shown, never tried.
  std::vector<RelayState> unusable;
};

}  // namespace kiv::transport
