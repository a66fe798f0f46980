#include "service/live/drop_dir.h"

namespace kiv::live {

std::string_view drop_kind_name(DropKind kind) {
  return kind == DropKind::commune ? "commune" : "signoff";
}

std::optional<Path> resolve_endpoint_drop_dir(std::string_view dir,
                                              const std::optional<std::string>& cwd) {
  if (dir.starts_with('/')) return Path(dir);
  if (cwd) return Path(*cwd) / dir;
  return std::nullopt;
}

Path drop_file_in(const Path& dir, const PerchName& id, DropKind kind) {
  return dir / fmt::format("{}-{}.md", id, drop_kind_name(kind));
}

std::optional<Path> psyche_drop_file(const std::optional<std::string>& dir,
                                     const std::optional<std::string>& cwd, const PerchName& id,
                                     DropKind kind) {
  const auto resolved = dir ? resolve_endpoint_drop_dir(*dir, cwd) : std::nullopt;
  if (!resolved) return std::nullopt;
  return drop_file_in(*resolved, id, kind);
}

}  // namespace kiv::live
