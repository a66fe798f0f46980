// The node that holds a session's controls, or took them, as a person reads it: sessions and
// peers name it by its key, which says nothing to whoever is told.
#pragma once

#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::attach {

// The holder that sits on this node.
inline constexpr std::string_view another_window_here = "another window on this machine";

// "another window on this machine" for this node's key, the label that the subnets give another
// node's key, else `node` as it stands; its control characters escaped, since a peer may send it.
std::string holder_named(const Home& home, std::string_view node);

}  // namespace kiv::attach
