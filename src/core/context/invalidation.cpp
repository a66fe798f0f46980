/*
 * Passes refresh requests from any process to the index writer, as one JSON file for each in a
 * directory below the index. nudge adds a file, while the writer polls with pending_at, empties
 * the directory with drain_at and folds the result with coalesce, so that a burst can be met by
 * one cycle. No lock is taken: unique names keep senders apart, and the rename keeps half-written
 * files out of sight.
 */
#include "core/context/invalidation.h"

#include <atomic>
#include <chrono>
#include <tuple>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"
#include "base/os/this_process.h"
#include "core/context/project_index.h"

namespace kiv::context {
namespace {

// The process id tells apart processes that read the same time, and the sequence does so for calls
// within one process. A clock set before 1970 counts as 0.
std::string unique_file_name() {
  static std::atomic<std::uint64_t> sequence = 0;
  const std::chrono::nanoseconds now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}-{}-{}.json", std::max<std::int64_t>(now.count(), 0), os::own_pid(),
                     sequence++);
}

Result<> nudge_at(const Path& directory, const InvalScope& scope) {
  KIV_TRY(os::create_directories(directory));
  // Written next door and then moved in, because a drain takes whatever the directory holds.
  const std::string name = unique_file_name();
  const Path staged = directory / ".." / (name + ".tmp");
  auto written = os::write_file(staged, json::write(scope));
  if (written) written = os::rename(staged, directory / name);
  // Whichever step failed, no staged file is left to pile up, and the caller gets the first error,
  // not that of the removal.
  if (!written) std::ignore = os::remove_file(staged);
  return written;
}

}  // namespace

const json::Tagged<InvalScope>& shape_of(json::For<InvalScope>) {
  static const json::Tagged<InvalScope> shape{
      "scope",
      {json::when<GlobalScope>("global"),
       json::when<EndpointScope>("endpoint", {json::required("id", &EndpointScope::id),
                                              json::optional("cwd", &EndpointScope::cwd)})}};
  return shape;
}

Path invalidations_dir(const Home& home) { return index_dir(home) / "invalidations"; }

void nudge(const Home& home, const InvalScope& scope) {
  std::ignore = nudge_at(invalidations_dir(home), scope);
}

// A directory that is missing or cannot be listed counts as nothing pending.
bool pending_at(const Path& directory) {
  const auto entries = os::list_directory(directory);
  return entries && !entries->empty();
}

std::vector<InvalScope> drain_at(const Path& directory) {
  const auto entries = os::list_directory(directory);
  if (!entries) return {};
  std::vector<InvalScope> scopes;
  for (const os::DirectoryEntry& entry : *entries) {
    if (auto scope = json::load_if_readable<InvalScope>(entry.path)) {
      scopes.push_back(*std::move(scope));
    }
    // Removed even when it did not parse, or pending_at would stay true for good. A file that
    // arrives after the listing is left for the next drain.
    std::ignore = os::remove_file(entry.path);
  }
  return scopes;
}

// Nudges for bob, for bob with /x, and a global one give endpoints {bob}, cwds {/x} and global
// set.
Coalesced coalesce(const std::vector<InvalScope>& scopes) {
  Coalesced all;
  for (const InvalScope& scope : scopes) {
    if (const auto* endpoint = std::get_if<EndpointScope>(&scope)) {
      all.endpoints.insert(endpoint->id);
      if (endpoint->cwd) all.cwds.insert(*endpoint->cwd);
    } else {
      all.global = true;
    }
  }
  return all;
}

}  // namespace kiv::context
