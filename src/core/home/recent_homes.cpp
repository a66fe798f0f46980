#include "core/home/recent_homes.h"

#include <algorithm>
#include <tuple>

#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::home {
namespace {

constexpr std::size_t max_remembered = 16;

// The project's list comes first. An id that is no file name has none.
std::vector<Path> list_files(const Home& home, std::optional<std::string_view> project) {
  std::vector<Path> files;
  if (const auto name = PerchName::parse(project.value_or(""))) {
    files.push_back(home / "recent_home_projects" / name->component());
  }
  files.push_back(home / "recent_home");
  return files;
}

std::vector<std::string> read_list(const Path& file) {
  const std::string content = os::read_file(file).value_or("");
  std::vector<std::string> names;
  for (const std::string_view line : text::lines(content)) {
    if (!text::is_blank(line)) names.emplace_back(text::trim(line));
  }
  return names;
}

void write_list(const Path& file, const std::vector<std::string>& names) {
  std::ignore = os::atomic_write(file, text::join(names, "\n"), {.create_parents = true});
}

void move_to_front(std::vector<std::string>& names, std::string_view name) {
  std::erase(names, name);
  names.emplace(names.begin(), name);
  if (names.size() > max_remembered) names.resize(max_remembered);
}

}  // namespace

void record_home(const Home& home, std::optional<std::string_view> project,
                 std::string_view subnet) {
  if (text::is_blank(subnet)) return;
  for (const Path& file : list_files(home, project)) {
    auto names = read_list(file);
    move_to_front(names, text::trim(subnet));
    write_list(file, names);
  }
}

std::vector<std::string> mru_preference(const Home& home, std::optional<std::string_view> project) {
  std::vector<std::string> preferred;
  for (const Path& file : list_files(home, project)) {
    for (std::string& name : read_list(file)) {
      if (std::ranges::count(preferred, name) == 0) preferred.push_back(std::move(name));
    }
  }
  return preferred;
}

}  // namespace kiv::home
