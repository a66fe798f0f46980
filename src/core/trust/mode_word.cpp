/*
 * Puts a node's modes into a short phrase, the mode for all surfaces first and the exceptions to
 * it in brackets, or gives nothing when no mode is set.
 */
#include "core/trust/mode_word.h"

#include <vector>

#include <fmt/format.h>

#include "base/json/names.h"
#include "base/text/split.h"
#include "core/trust/surface.h"

namespace kiv::trust {

std::optional<std::string> mode_word(const Modes& modes) {
  if (modes.empty()) return std::nullopt;
  std::vector<std::string> exceptions;
  for (const auto& [name, mode] : modes.per_surface) {
    const bool pinned = mode == Mode::open && surface::default_on(name);
    exceptions.push_back(
        fmt::format("{} {}{}", name, json::name_of(mode), pinned ? " (pinned)" : ""));
  }
  // Closing all leaves unnamed default-on surfaces open, so they are listed too.
  for (const surface::Row& row : surface::table()) {
    if (modes.all == Mode::closed && row.default_on && !modes.named(row.name)) {
      exceptions.push_back(fmt::format("{} open (default)", row.name));
    }
  }
  const std::string listed = text::join(exceptions, ", ");
  // Without a mode for all, the named surfaces stand alone, without brackets.
  if (!modes.all) return listed;
  const std::string word(json::name_of(*modes.all));
  return listed.empty() ? word : fmt::format("{} ({})", word, listed);
}

}  // namespace kiv::trust
