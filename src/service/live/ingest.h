// Takes briefs into the context store: the live slice to the endpoint's own branch, and the project
// slice to its project's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "service/live/context_write.h"
#include "service/live/drop_dir.h"

namespace kiv::live {

// Removes each "!!checkpoint!!", and then halves the runs of spaces.
std::string strip_checkpoint_markers(std::string_view text);

// Empty for no directory, and for one inside the state home. Otherwise it runs git.
std::string project_id_for_endpoint_cwd(const Home& home, const std::optional<std::string>& cwd);

struct IngestTarget {
  const Home& home;
  EndpointId id;
  std::string project;  // Empty when the endpoint has none.
  std::uint64_t now_ms = 0;
  std::uint64_t window_ms = 0;  // See ContextWrite.
};

struct BodyIngest {
  // None for a slice with nothing to write.
  std::optional<WriteOutcome> live;
  std::optional<WriteOutcome> project;
  // The project slice as it stood, when there is no project to take it.
  std::optional<std::string> deferred_project;
};

Result<BodyIngest> ingest_body(const IngestTarget& target, std::string_view brief);

struct Ingested {
  DropKind kind;
  std::string body;
  bool deferred = false;  // Its project slice waits in the commune file until there is a project.
};

bool has_drops(const Path& dir, const PerchName& id);

// The commune, then the sign-off. A file is removed once it is committed, unless the agent has
// written it anew meanwhile. The first failure ends the call and leaves its file for the next.
Result<std::vector<Ingested>> ingest_drops(const IngestTarget& target, const Path& dir);

}  // namespace kiv::live
