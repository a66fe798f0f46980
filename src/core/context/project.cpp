#include "core/context/project.h"

#include "base/crypto/hash.h"
#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "core/context/git.h"
#include "core/protocol/ids.h"

namespace kiv::context {
namespace {

constexpr std::chrono::seconds lookup_timeout{10};
constexpr const char* unnamed_project = "unnamed-project";
constexpr std::size_t least_hash_digits = 8;

std::string_view after_first(std::string_view text, std::string_view separator) {
  const auto halves = text::split_once(text, separator);
  return halves ? halves->after : text;
}

std::string_view without_git_suffix(std::string_view text) {
  return text::strip_suffix(text, ".git").value_or(text);
}

std::string shortened(std::string_view slug) {
  const std::string_view head = slug.substr(0, protocol::max_id_length - least_hash_digits - 1);
  return fmt::format("{}-{}", text::trim_end(head, "-"), crypto::sha256_hex(slug))
      .substr(0, protocol::max_id_length);
}

// Empty when git has no answer, for whatever reason.
std::string ask_git(const Path& directory, GitArgs question) {
  question.insert(question.begin(), {"-C", directory});
  const auto answer = run_git_ok(question, {.timeout = lookup_timeout, .user_configuration = true});
  return answer ? answer->stdout_trimmed() : "";
}

std::optional<Project> named_by_url(std::string_view url) {
  const std::string id = slug(url);
  if (id.empty()) return std::nullopt;
  const std::string_view path = without_git_suffix(text::trim_end(url, "/"));
  const std::string_view name = path.substr(path.find_last_of("/:") + 1);
  return Project{id, name.empty() ? id : std::string(name)};
}

std::optional<Project> named_by_directory(const Path& directory) {
  std::string name;
  for (const Path& component : directory) {
    if (!component.empty() && component != ".") name = text::utf8_lossy(component.native());
  }
  const std::string id = slug(name);
  if (id.empty()) return std::nullopt;
  return Project{id, name};
}

}  // namespace

Project project_id_and_display_for_dir(const Path& directory) {
  auto project = named_by_url(ask_git(directory, {"remote", "get-url", "origin"}));
  if (!project) project = named_by_directory(ask_git(directory, {"rev-parse", "--show-toplevel"}));
  if (!project) project = named_by_directory(directory);
  return project.value_or(Project{unnamed_project, unnamed_project});
}

std::string project_id_for_dir(const Path& directory) {
  return project_id_and_display_for_dir(directory).id;
}

std::string slug(std::string_view text) {
  const std::string lower = text::ascii_lower(text::trim(text));
  std::string id;
  for (const char c : without_git_suffix(after_first(after_first(lower, "://"), "@"))) {
    if (text::is_ascii_alnum(c)) {
      id += c;
    } else if (!id.empty() && !id.ends_with('-')) {
      id += '-';
    }
  }
  if (id.ends_with('-')) id.pop_back();
  return id.size() > protocol::max_id_length ? shortened(id) : id;
}

std::string normalize_path(const Path& path) {
  const std::string slashed = text::replace_all(text::utf8_lossy(path.native()), "\\", "/");
  return text::to_lower(text::trim_end(slashed, "/"));
}

bool path_under(const Path& path, const Path& root) {
  const std::string top = normalize_path(root);
  return !top.empty() && (normalize_path(path) + '/').starts_with(top + '/');
}

}  // namespace kiv::context
