// The name that a node shows for itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::trust {

// The machine's name, trimmed. None when it is blank or not UTF-8.
std::optional<std::string> os_hostname();

// The configured label, trimmed; the machine's name when there is none or it is blank.
std::optional<std::string> node_fill_label(std::optional<std::string_view> configured);

}  // namespace kiv::trust
