// A script in a project's folder that runs `kiv go` for one endpoint.
#pragma once

#include <string>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::picker {

inline constexpr std::string_view default_shortcut_base = "kiv";

// What the adapter's manifest wants its shortcuts to begin with, or else the default.
std::string shortcut_basename(const Home& home, std::string_view adapter_option);
std::string shortcut_name(std::string_view base, std::string_view id);

enum class ShortcutWrite {
  written,
  updated,
  regenerated,  // It was one of an earlier release, which did not use `go`.
  refused,      // Something that kiv did not write is there, and stays.
};

// Fails for an invalid id, and for a base that is not one plain segment of a path: both come from
// others, and would otherwise choose where the script goes and what it runs.
Result<ShortcutWrite> write_shortcut(const Path& dir, std::string_view base, std::string_view id);

}  // namespace kiv::picker
