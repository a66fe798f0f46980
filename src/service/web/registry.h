// The node's list of what it publishes on the web: files and directories served in place,
// attachment snapshots, paths that a user pasted into a session, and adapters' web roots. One JSON
// file, <home>/serve/registry. The value here only loads, checks, changes and saves; the serve
// control (serve_control.h) holds the lock around each change, and the web routes read it
// without one, which is safe because every save replaces the file whole.
//
// A served name, once given out, stays its source's for the life of the file: the same source
// registered again gets it back, and another source asking for it gets a numbered one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::web {

enum class ServedKind { file, dir, attachment };

struct ServedEntry {
  std::string id;  // A v4 UUID.
  ServedKind kind = ServedKind::file;
  Path path;  // Absolute and lexically normal; unique in the registry.
  std::string served_name;
  std::uint64_t registered_at_ms = 0;
  std::optional<std::uint64_t> ttl_ms;  // Counted from registered_at_ms; none: for ever.
  std::optional<std::string> audience;  // The endpoint for whom a scoped entry is.
  std::optional<std::string> origin;    // Who asked for it, as they said.
  std::optional<std::string> adapter;   // Whose web root this is.
  bool short_alias = false;             // Also reachable right under the node.

  bool expired_at(std::uint64_t now_ms) const;
};

struct NameOwner {
  Path path;
  ServedKind kind = ServedKind::file;
};

// What add_input_reference gives when the pasted path does not exist.
struct MissingInput {};

inline constexpr std::uint64_t input_reference_ttl_ms = 86'400'000;

struct ServingRegistry {
  std::uint32_t schema_version = 1;
  std::vector<ServedEntry> entries;  // In the order added.
  std::map<std::string, std::uint64_t> next_suffix;
  std::map<std::string, NameOwner> name_owners;

  // No file is an empty registry. A damaged one is refused, never repaired.
  static Result<ServingRegistry> load_at(const Path& file);
  Result<> save_at(const Path& file) const;
  Result<> validate() const;

  // Gives the entry that already serves the path, whatever name was asked for.
  Result<ServedEntry> add_reference(const Path& path, std::optional<std::string> name,
                                    std::optional<std::string> origin, std::uint64_t now_ms);
  Result<ServedEntry> add_attachment(const Path& snapshot, const std::string& name,
                                     std::optional<std::string> origin, std::uint64_t ttl_ms,
                                     std::optional<std::string> audience, std::uint64_t now_ms);
  // Serves a path that a user pasted, to `audience` and for one day from its receipt.
  Result<std::variant<ServedEntry, MissingInput>> add_input_reference(const Path& path,
                                                                      const std::string& receipt_id,
                                                                      const std::string& audience,
                                                                      std::uint64_t received_at_ms,
                                                                      std::uint64_t now_ms);
  // Serves an adapter's own web root, also under `short_path` right below the node when given.
  Result<ServedEntry> add_adapter(const Path& web_root, const std::string& adapter,
                                  const std::optional<std::string>& short_path,
                                  std::uint64_t now_ms);

  // By served name first, then by id. Sets the lifetime and audience (none clears them) and the
  // origin when one is given; the lifetime still counts from the first registration.
  std::optional<ServedEntry> scope_entry(std::string_view key, std::optional<std::uint64_t> ttl_ms,
                                         std::optional<std::string> audience,
                                         std::optional<std::string> origin);
  std::optional<ServedEntry> remove(std::string_view key);
  // Takes the expired entries out; deletes no file.
  std::vector<ServedEntry> reap_expired(std::uint64_t now_ms);

  const ServedEntry* find_path(const Path& path) const;
  const ServedEntry* find(std::string_view key) const;

  // The served name for `requested` and the counter to store for it.
  Result<std::pair<std::string, std::uint64_t>> allocate_name(const std::string& requested,
                                                              const Path& path,
                                                              ServedKind kind) const;
};

struct Snapshot {
  Path path;
  std::uint64_t bytes = 0;
};

// Copies a regular file into <home>/serve/snapshots under a fresh name.
Result<Snapshot> write_snapshot_in(const Path& home, const Path& source);

// Absolute, and free of ".." once "." and repeated slashes are dropped.
bool is_lexically_normal(const Path& path);
// Component by component, so that "/a//b/" and "/a/b" are one path.
bool same_path(const Path& a, const Path& b);
// Whether `path` lies in `dir` or is it, by whole components.
bool lies_under(const Path& path, const Path& dir);

Path serving_registry_file_in(const Path& home);
Path serve_snapshots_dir_in(const Path& home);

const json::Names<ServedKind>& shape_of(json::For<ServedKind>);
const json::Shape<ServedEntry>& shape_of(json::For<ServedEntry>);
const json::Shape<NameOwner>& shape_of(json::For<NameOwner>);
const json::Shape<ServingRegistry>& shape_of(json::For<ServingRegistry>);

}  // namespace kiv::web
