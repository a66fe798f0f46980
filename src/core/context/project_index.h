// The project index: one file that tells which projects each endpoint has worked in, and which
// project each known directory belongs to. Only the index writer replaces it; readers take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "core/context/branch_store.h"
#include "core/context/project.h"
#include "core/home/home.h"

namespace kiv::context {

inline constexpr std::uint32_t index_schema = 1;

struct ProjectRefEntry {
  std::string id;
  std::string dir;  // Empty when only the project's context branch tells of the endpoint.
  std::string display;
  std::optional<std::string> source;  // "session-cwd", "origin-cwd" or "context-recency".

  bool operator==(const ProjectRefEntry&) const = default;
};

struct EndpointProject {
  // The current project: that of the first reference.
  std::optional<std::string> project_id;
  std::optional<std::string> display;
  std::optional<std::string> source;
  std::uint64_t updated_ms = 0;
  std::vector<ProjectRefEntry> refs;

  bool operator==(const EndpointProject&) const = default;
};

using CwdProject = Project;

struct ProjectIndex {
  std::uint32_t schema = index_schema;
  std::uint64_t generated_ms = 0;
  std::string source_generation;  // The fingerprint_tips that it was built from.
  std::map<std::string, EndpointProject> endpoints;
  std::map<std::string, CwdProject> cwds;  // By normalize_path.

  // Null unless this very directory is in the index.
  const CwdProject* project_for_cwd(const Path& cwd) const;

  bool operator==(const ProjectIndex&) const = default;
};

const json::Shape<ProjectRefEntry>& shape_of(json::For<ProjectRefEntry>);
const json::Shape<EndpointProject>& shape_of(json::For<EndpointProject>);
const json::Shape<CwdProject>& shape_of(json::For<CwdProject>);
const json::Shape<ProjectIndex>& shape_of(json::For<ProjectIndex>);

struct IndexRead {
  enum class Outcome { loaded, missing, wrong_schema, unreadable };

  Outcome outcome = Outcome::missing;
  ProjectIndex index;              // Empty unless loaded, so every lookup is safe.
  std::uint64_t found_schema = 0;  // With wrong_schema.
  std::string reason;              // With unreadable.

  // Null for an endpoint that has no entry.
  const EndpointProject* project_for(std::string_view id) const;
};

// The endpoint's projects, the current one first. Empty when the index knows none.
std::vector<ProjectRefEntry> indexed_project_refs(const IndexRead& read, std::string_view id);

Path index_dir(const Home& home);
Path index_path(const Home& home);

IndexRead read_index(const Home& home);
Result<> write_index_at(const Path& path, const ProjectIndex& index);

// 16 hexadecimal digits that change whenever a project branch comes, moves or goes.
std::string fingerprint_tips(std::span<const BranchTip> tips);

}  // namespace kiv::context
