// The labels by which the subnets' registries know nodes. They are the peers' own text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::peer {

// By node key. Of the subnets that know a node, the first by name gives its label.
std::map<std::string, std::string> registry_node_label_map(const Home& home);

// The same, and for a node that no registry names, the label that its roster rows give, which a
// node has from the moment that it pairs; this node goes by its own name.
std::map<std::string, std::string> known_node_label_map(const Home& home);

// The key may be in either case.
std::optional<std::string> resolve_node_label(const Home& home, std::string_view key);

}  // namespace kiv::peer
