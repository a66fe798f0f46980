// How people see a node's key, and how they name one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"

namespace kiv::peer {

// The first 8 characters of any text that stands for a key. A NodeId has short_form().
std::string key_prefix(std::string_view node);

// "laptop (1a2b3c4d…)", or "1a2b3c4d…" when the label is absent or blank.
std::string node_label_display(std::string_view node,
                               std::optional<std::string_view> label = std::nullopt);

// The same for this node, by its host name; "this node" when its key cannot be read or made.
std::string node_ident_display(const Home& home);

// Whether what follows the "@" of an address is the start of the key or the whole label, ASCII case
// aside. The empty qualifier names nothing.
bool node_qualifier_names(std::string_view node, std::optional<std::string_view> label,
                          std::string_view qualifier);

}  // namespace kiv::peer
