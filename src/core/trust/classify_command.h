#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::trust {

// The shell command by which an agent records a note about a sender, as a monic. The id may come
// from a peer: one that breaks the id rule gets no command. `note` is our own placeholder.
std::optional<std::string> classify_command(std::string_view verb, std::string_view id,
                                            std::string_view note);

inline std::optional<std::string> classify_update_command(std::string_view id,
                                                          std::string_view note) {
  return classify_command("update", id, note);
}

}  // namespace kiv::trust
