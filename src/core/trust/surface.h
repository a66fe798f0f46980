// A control surface is one kind of thing that a sender can do to an endpoint. Rules and modes name
// surfaces as text, which is matched ignoring ASCII case; a name that is not here governs nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::trust {

using Surfaces = std::vector<std::string>;

namespace surface {

inline constexpr std::string_view msg = "MSG";
inline constexpr std::string_view rc_view = "RC_VIEW";
inline constexpr std::string_view rc_attach = "RC_ATTACH";
inline constexpr std::string_view digest = "DIGEST";
inline constexpr std::string_view wake = "WAKE";
inline constexpr std::string_view suspend = "SUSPEND";
inline constexpr std::string_view shell_link = "SHELL_LINK";
inline constexpr std::string_view discover = "DISCOVER";
inline constexpr std::string_view web = "WEB";
inline constexpr std::string_view fork = "FORK";

struct Row {
  std::string_view name;
  std::string_view description;
  // Requests carry a proven sender endpoint. Otherwise only the sending machine is known.
  bool attributable = false;
  // No blanket mode reaches it: only a rule or a mode that names it.
  bool default_on = false;
};

std::span<const Row> table();

// A name that is not in the table has no spelling and neither property.
std::optional<std::string_view> canonical(std::string_view name);
bool is_attributable(std::string_view name);
bool default_on(std::string_view name);

// For help texts: a line for each row, and all of them under a heading.
std::string control_surface_rows_in(std::span<const Row> rows);
std::string control_surfaces();

// A surface that no longer exists, though stored policy may still name it.
struct Retired {
  std::string_view name;
  std::string_view notice;
};

// By name.
std::span<const Retired> retired();

}  // namespace surface
}  // namespace kiv::trust
