#include "core/home/perch.h"

#include "base/os/file.h"
#include "base/text/ascii.h"

namespace kiv::home {
namespace {

struct Nesting {
  NestKind kind = NestKind::none;
  std::string_view parent;
};

Nesting nesting_of(std::string_view id) {
  if (const auto mark = id.rfind("-w"); mark != std::string_view::npos && mark > 0) {
    const auto number = id.substr(mark + 2);
    if (!number.empty() && text::all_bytes(number, text::is_ascii_digit)) {
      return {NestKind::worker, id.substr(0, mark)};
    }
  }
  constexpr std::string_view psyche = "-psyche";
  if (id.size() > psyche.size() && id.ends_with(psyche)) {
    return {NestKind::psyche, id.substr(0, id.size() - psyche.size())};
  }
  return {};
}

bool has_record(const Path& perch) { return os::is_file(Perch::listed(perch).info_file()); }

}  // namespace

NestKind nest_kind(const PerchName& id) { return nesting_of(id).kind; }

std::optional<PerchName> infer_parent(const PerchName& id) {
  const Nesting nesting = nesting_of(id);
  if (nesting.kind == NestKind::none) return std::nullopt;
  auto parent = PerchName::parse(nesting.parent);
  if (!parent) return std::nullopt;
  return *std::move(parent);
}

std::vector<Path> list_subdirectories(const Path& directory) {
  std::vector<Path> found;
  auto entries = os::list_directory(directory);
  if (!entries) return found;
  for (auto& entry : *entries) {
    if (entry.type == os::FileType::directory) found.push_back(std::move(entry.path));
  }
  return found;
}

Result<std::vector<PerchName>> list_self_perch_ids_checked(const Home& home) {
  const auto entries = KIV_TRY(os::list_directory(home.fenery_dir()));
  std::vector<PerchName> ids;
  for (const auto& entry : entries) {
    if (entry.type != os::FileType::directory || !has_record(entry.path)) continue;
    if (auto id = PerchName::parse(entry.name)) ids.push_back(*std::move(id));
  }
  return ids;
}

std::vector<PerchName> list_self_perch_ids(const Home& home) {
  return list_self_perch_ids_checked(home).value_or(std::vector<PerchName>());
}

std::vector<Perch> list_recorded_perches(const Home& home) {
  std::vector<Perch> perches;
  for (const Path& top : list_subdirectories(home.fenery_dir())) {
    if (has_record(top)) perches.push_back(Perch::listed(top));
    for (const Path& child : list_subdirectories(Perch::listed(top).nested_dir())) {
      if (has_record(child)) perches.push_back(Perch::listed(child));
    }
  }
  return perches;
}

std::vector<NestedPerchListing> list_nested_perches(const Home& home, const PerchName& parent) {
  std::vector<NestedPerchListing> children;
  for (const Path& child : list_subdirectories(home.nested_dir(parent))) {
    if (has_record(child)) {
      children.push_back({.perch = Perch::listed(child)});
    } else if (os::is_file(Perch::listed(child).psyche_custody_file())) {
      children.push_back({.perch = Perch::listed(child), .custody_only = true});
    }
  }
  return children;
}

}  // namespace kiv::home
