// A perch is the directory of one endpoint: where it lies, what it holds, and how to find them all.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/home/home.h"

namespace kiv::home {

// The files that several modules know. `perch` is a path from Home::resolve_perch_path.
inline constexpr std::string_view info_file_name = "info.json";
inline Path info_file_at(const Path& perch) { return perch / info_file_name; }
inline Path info_lock_at(const Path& perch) { return perch / ".info.lock"; }
inline Path spool_db_at(const Path& perch) { return perch / "spool.db"; }
inline Path psyche_custody_file_at(const Path& perch) { return perch / "psyche-custody.json"; }
inline Path nested_dir_at(const Path& perch) { return perch / "nested"; }
inline Path shells_dir_at(const Path& perch) { return perch / "shells"; }
// Present while the endpoint listens for messages.
inline Path ready_file_at(const Path& perch) { return perch / "ready"; }
// Present while the endpoint is idle.
inline Path idle_file_at(const Path& perch) { return perch / ".idle"; }
inline Path edge_echo_file_at(const Path& perch) { return perch / ".echo-edge"; }
inline Path turn_echo_file_at(const Path& perch) { return perch / ".more-done"; }

// "<parent>-w<digits>" is a worker and "<parent>-psyche" a psyche. Both lie under their parent.
enum class NestKind { none, psyche, worker };

NestKind nest_kind(const PerchName& id);
// None when the kind is none, and for "..-w1" and the like, which lie at the top level instead.
std::optional<PerchName> infer_parent(const PerchName& id);

// The listings follow no symbolic link to a directory, and are in byte order of the names.

// The directories in a directory; none when it cannot be listed.
std::vector<Path> list_subdirectories(const Path& directory);

// The perches with a status record directly under fenery.
Result<std::vector<PerchName>> list_self_perch_ids_checked(const Home& home);
std::vector<PerchName> list_self_perch_ids(const Home& home);

// Every directory with a status record, each before its nested children.
std::vector<Path> list_all_perch_dirs(const Home& home);

struct NestedPerchDir {
  Path dir;
  bool custody_only = false;  // It has a psyche's custody record but no status record.

  bool operator==(const NestedPerchDir&) const = default;
};

std::vector<NestedPerchDir> list_nested_perch_dirs(const Home& home, const PerchName& parent);

}  // namespace kiv::home
