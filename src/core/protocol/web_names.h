// Which names may stand as one segment of a node's web addresses.
#pragma once

#include <string_view>

namespace kiv::protocol {

// Not blank, "." or "..", and free of control characters, slashes, backslashes and colons.
bool is_valid_served_name(std::string_view name);

// The segments that the routes keep for themselves, in any ASCII case.
bool is_reserved_web_facet(std::string_view name);

}  // namespace kiv::protocol
