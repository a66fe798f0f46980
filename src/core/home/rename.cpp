#include "core/home/rename.h"

#include "base/os/file.h"
#include "core/home/info.h"
#include "core/home/liveness.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

std::vector<os::DirectoryEntry> nested_children(const Path& perch, const PerchName& parent) {
  auto children = os::list_directory(Perch::listed(perch).nested_dir());
  if (!children) return {};
  std::erase_if(*children, [prefix = parent.str() + "-"](const os::DirectoryEntry& entry) {
    return !entry.name.starts_with(prefix) || !os::is_directory(entry.path);
  });
  return *std::move(children);
}

// The name of the perch, or of its first child, that is alive.
std::optional<std::string> first_live(const Path& perch, const PerchName& id) {
  if (is_perch_alive(Perch::listed(perch))) return id.str();
  for (const auto& child : nested_children(perch, id)) {
    // A psyche runs only within its parent's turns, and as a rule has no record to say so.
    if (child.name == id.str() + "-psyche" && !os::exists(Perch::listed(child.path).info_file()))
      continue;
    if (is_perch_alive(Perch::listed(child.path))) return child.name;
  }
  return std::nullopt;
}

// Renames the directory where it lies, and gives its new path. A record that cannot take the new
// id puts the directory back, so that no record names an id other than its folder's.
Result<Path> move_perch(const Path& perch, const PerchName& id) {
  const Path moved = perch.parent_path() / id.component();
  KIV_TRY(os::rename(perch, moved));
  if (!read_info(Perch::listed(moved))) return moved;
  if (auto rewritten = mutate_info(Perch::listed(moved), [&](InfoJson& info) { info.id = id; });
      !rewritten) {
    std::ignore = os::rename(moved, perch);
    return fail(rewritten.error());
  }
  return moved;
}

Result<std::vector<PerchName>> move_with_children(const Path& perch, const PerchName& old_id,
                                                  const PerchName& new_id) {
  const Path moved = KIV_TRY(move_perch(perch, new_id));
  std::vector ids{new_id};
  for (const auto& child : nested_children(moved, old_id)) {
    ids.push_back(KIV_TRY(PerchName::parse(new_id.str() + child.name.substr(old_id.str().size()))));
    KIV_TRY(move_perch(child.path, ids.back()));
  }
  return ids;
}

}  // namespace

Result<std::vector<PerchName>, RenameDirError> rename_perch(const Home& home,
                                                            const PerchName& old_id,
                                                            const EndpointId& new_id) {
  using enum RenameFailure;
  const Path perch = home.fenery_dir() / old_id.component();
  if (!os::is_directory(perch)) return fail(no_perch, "no perch for: {}", old_id);
  if (nest_kind(new_id) != NestKind::none) {
    return fail(reserved, "id is reserved for a worker or psyche: {}", new_id);
  }
  if (os::exists(Perch(home, new_id).dir())) {
    return fail(exists, "perch already exists: {}", new_id);
  }
  if (const auto name = first_live(perch, old_id)) {
    return fail(live, "perch is live (stop it first): {}", *name);
  }
  auto ids = move_with_children(perch, old_id, new_id);
  if (!ids) return fail(io, "perch rename io: {}", ids.error());
  return *std::move(ids);
}

}  // namespace kiv::home
