// What shells an owner has, and could have: its instances here, the shell adapters this node can
// instantiate, and those that other nodes of its subnets advertise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/adapter/registry.h"
#include "core/home/home.h"
#include "core/home/shell_records.h"
#include "core/peer/registry.h"

namespace kiv::shell {

struct Instantiable {
  std::string adapter;
  adapter::Broadcast broadcast = adapter::Broadcast::subnet;
};

struct RemoteAdapter {
  std::string adapter;
  NodeId node;
};

struct ShellDiscovery {
  std::vector<home::ShellInstance> instances;  // Each with its effective status.
  std::vector<Instantiable> instantiable;
  std::vector<RemoteAdapter> remote;  // By name, then node.
};

ShellDiscovery discover(const Home& home, const PerchName& owner,
                        const std::vector<adapter::RegisteredAdapter>& adapters);
ShellDiscovery discover_across(const Home& home, const PerchName& owner,
                               const std::vector<adapter::RegisteredAdapter>& adapters,
                               const peer::Registries& snapshots, const NodeId& own_node);

std::vector<std::string> instance_lines(const ShellDiscovery& found);
std::vector<std::string> instantiable_lines(const ShellDiscovery& found);
// None when all three lists are empty.
std::optional<std::string> render_context(const PerchName& owner, const ShellDiscovery& found);

}  // namespace kiv::shell
