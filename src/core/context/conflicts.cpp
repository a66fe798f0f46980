/*
 * Builds the names of conflict records from a file's name and a hash of the content, and uses the
 * same prefix to recognise and list them. Recording needs a locked worktree because it writes and
 * commits; listing just reads the directory.
 */
#include "core/context/conflicts.h"

#include "base/crypto/hash.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "core/context/worktree_files.h"

namespace kiv::context {
namespace {

constexpr std::string_view conflicts_dir = ".conflicts";

std::string in_conflicts_dir(std::string_view file_name) {
  return fmt::format("{}/{}", conflicts_dir, file_name);
}

// What the file names of one file's records begin with.
std::string record_prefix(std::string_view name) {
  // The record for docs/a.md begins with "docs_a.md." and so lies directly in the directory. The
  // final dot keeps the records of "a" apart from those of "ab".
  return text::replace_all(text::replace_all(name, "/", "_"), "\\", "_") + '.';
}

}  // namespace

bool is_conflict_record(std::string_view name) { return name.starts_with(in_conflicts_dir("")); }

bool is_conflict_record_of(std::string_view record, std::string_view name) {
  return record.starts_with(in_conflicts_dir(record_prefix(name)));
}

Result<Path> record_conflict(const LockedWorktree& worktree, std::string_view name,
                             std::string_view content) {
  // Eight digits of the content's hash go into the name, so the same content leads to the same
  // record.
  const std::string file_name =
      fmt::format("{}{:.8}.md", record_prefix(name), crypto::sha256_hex(content));
  const std::string record = in_conflicts_dir(file_name);
  if (!read_in_worktree(worktree.path(), record)) {
    KIV_TRY(write_in_worktree(worktree.path(), record, content));
  }
  // Commits even if the record was there already, in case an earlier call wrote it but got no
  // further.
  KIV_TRY(worktree.commit(fmt::format("conflict: {} ({})", name, file_name)));
  return worktree.path() / record;
}

std::vector<Path> list_conflicts(const Path& worktree, std::optional<std::string_view> name) {
  const Path directory = worktree / conflicts_dir;
  const auto entries = os::list_directory(directory);
  const bool is_link = os::read_link(directory).has_value();
  // A link in place of the directory counts as no records, whatever it leads to.
  if (!entries || is_link) return {};
  // An empty prefix matches every entry.
  const std::string prefix = name ? record_prefix(*name) : "";
  std::vector<Path> records;
  for (const os::DirectoryEntry& entry : *entries) {
    if (entry.name.starts_with(prefix)) records.push_back(entry.path);
  }
  return records;
}

}  // namespace kiv::context
