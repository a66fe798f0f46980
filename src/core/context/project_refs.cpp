#include "core/context/project_refs.h"

#include <map>
#include <set>

#include "base/text/utf8.h"

namespace kiv::context {
namespace {

Path without_end_slash(const Path& dir) { return dir.has_filename() ? dir : dir.parent_path(); }

std::string dir_discriminator(const Path& dir) {
  return folder_name(without_end_slash(dir).parent_path());
}

}  // namespace

std::vector<std::string> disambiguate_project_ids(std::span<const ProjectRef> refs) {
  std::map<std::string_view, std::set<std::string_view>> dirs_by_display;
  for (const ProjectRef& ref : refs) dirs_by_display[ref.display].insert(ref.dir);

  std::vector<std::string> labels;
  for (const ProjectRef& ref : refs) {
    const bool shared = dirs_by_display[ref.display].size() > 1;
    const std::string parent = shared ? dir_discriminator(ref.dir) : "";
    labels.push_back(parent.empty() ? ref.display : fmt::format("{} ({})", ref.display, parent));
  }
  return labels;
}

std::string folder_name(const Path& dir) {
  return text::utf8_lossy(without_end_slash(dir).filename().native());
}

}  // namespace kiv::context
