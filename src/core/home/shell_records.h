// The shell instances that an endpoint owns, each in a perch of its own inside its owner's
// (home::Perch::of_shell). To the readers, a record that is damaged is absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/home/perch.h"

namespace kiv::home {

inline constexpr std::string_view shell_online = "online";
inline constexpr std::string_view shell_offline = "offline";

struct ShellInfo {
  std::string type = "Shell";  // A record of any other type is no shell's.
  std::string owner;
  std::string adapter_name;  // With its ":profile", if it was given one.
  // As last recorded. For what is true now, see shell_process.h.
  std::string status{shell_offline};
  std::optional<std::string> alias;

  bool operator==(const ShellInfo&) const = default;
};
const json::Shape<ShellInfo>& shape_of(json::For<ShellInfo>);

std::optional<ShellInfo> read_shell_info(const Perch& shell);
// Creates the directory if need be.
Result<> write_shell_info(const Perch& shell, const ShellInfo& info);

struct ShellInstance {
  PerchName id;
  ShellInfo info;
};

// In byte order of the ids.
std::vector<ShellInstance> list_shells(const Home& home, const PerchName& owner);

// The instance with this id, or else the first with this alias. Any text may be given.
std::optional<ShellInstance> resolve_shell_ref(const Home& home, const PerchName& owner,
                                               std::string_view reference);

enum class ShellErrorKind { alias_taken, not_found, io };
using ShellError = ErrorOf<ShellErrorKind>;

// For one owner these three take turns, so no id or alias is given out twice. Each gives the id.

// Records a new instance, offline, as "<adapter>-<n>" with the lowest n that is free.
Result<PerchName, ShellError> spawn_record(const Home& home, const PerchName& owner,
                                           std::string_view adapter_name,
                                           const std::optional<std::string>& alias = std::nullopt);
// Sets the instance's alias.
Result<PerchName, ShellError> rename_shell(const Home& home, const PerchName& owner,
                                           std::string_view reference, std::string_view alias);
// Removes the instance's directory, which frees its number.
Result<PerchName, ShellError> teardown_shell(const Home& home, const PerchName& owner,
                                             std::string_view reference);

}  // namespace kiv::home
