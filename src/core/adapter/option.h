// An option names an adapter, or one of its profiles: "demo" or "demo:fast".
#pragma once

#include <optional>
#include <string_view>

namespace kiv::adapter {

// Both borrow from the option.
struct OptionParts {
  std::string_view adapter;
  std::optional<std::string_view> profile;  // May be empty, and may hold further colons.
};

// At the first colon. Any text is an option, and nothing is trimmed.
OptionParts split_option(std::string_view option);

// Whether the option is that adapter or one of its profiles.
bool adapter_parent_matches(std::string_view option, std::string_view adapter);

// Whether a part may be joined to a path. One that may not names nothing on the disk.
bool may_enter_path(std::string_view part);

}  // namespace kiv::adapter
