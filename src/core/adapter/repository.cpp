/*
 * Checks repository names and fetches repositories with git. A name must pass `Repository::parse`
 * before it can become a URL or a directory, so the later steps use its text without checking it
 * again. A clone is built in a staging directory beside its destination and moved there only once
 * git has succeeded.
 */
#include "core/adapter/repository.h"

#include <tuple>

#include "base/os/file.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "core/adapter/bounded_command.h"

namespace kiv::adapter {
namespace {

constexpr std::chrono::seconds clone_budget{300};

// "." and ".." consist of allowed characters but would change the directory in a path, so they are
// refused by name.
bool is_plain_name(std::string_view name) {
  const auto is_plain = [](char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
  };
  return !name.empty() && name != "." && name != ".." && text::all_bytes(name, is_plain);
}

Result<> clone_into(const Path& dir, const Repository& repository) {
  const KeyMap keys{{"url", fmt::format("https://github.com/{}.git", repository.str())},
                    {"dest", dir.native()}};
  const auto ran = run_bounded_command("git clone --depth 1 {url} {dest}", keys,
                                       {.budget = clone_budget, .keeps_files_private = true});
  // Two different failures: git did not start or finish within the budget, or it ran and reported
  // an error by its exit code.
  if (!ran) return fail("{}", ran.error());
  if (!ran->success()) return fail("git exit {}", text::quote(ran->code));
  return {};
}

// The old directory goes first, because a rename cannot replace a directory that has files in it.
Result<> swap_into_place(const Path& staging, const Path& destination) {
  if (const auto removed = os::remove_tree(destination); !removed) {
    return fail("replace {}: {}", destination, removed.error());
  }
  if (const auto moved = os::rename(staging, destination); !moved) {
    return fail("swap into place: {}", moved.error());
  }
  return {};
}

}  // namespace

Result<Repository> Repository::parse(std::string_view text) {
  const auto halves = text::split_once(text, "/");
  // A second slash, as in "a/b/c", ends up in one of the halves and is refused there as a
  // character that is not plain. A leading dash is refused because a program could take it for an
  // option.
  if (halves && is_plain_name(halves->before) && is_plain_name(halves->after) &&
      !text.starts_with('-')) {
    return Repository(std::string(text));
  }
  return fail(ErrorKind::invalid_input, "repository {} is not of the form owner/name",
              text::quote(text));
}

// A parsed name has exactly one slash, so "owner/name" gives the single directory "owner-name".
Path repository_dir(const Home& home, const Repository& repository) {
  return home.adapters_dir() / "_github" / text::replace_all(repository.str(), "/", "-");
}

Result<> clone_repository(const Home& home, const Repository& repository) {
  const Path destination = repository_dir(home, repository);
  const Path staging = destination.native() + ".staging";
  // An interrupted run may have left its staging directory, and git refuses to clone into one that
  // is not empty.
  std::ignore = os::remove_tree(staging);
  if (const auto created = os::create_parent_directories(staging); !created) {
    return fail("create {}: {}", staging.parent_path(), created.error());
  }
  Result<> outcome = clone_into(staging, repository);
  if (outcome) outcome = swap_into_place(staging, destination);
  if (!outcome) std::ignore = os::remove_tree(staging);
  return outcome;
}

}  // namespace kiv::adapter
