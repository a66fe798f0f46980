// What a starting session is told of those before it, and the warnings that go with that. Nothing
// is consumed here, and whatever cannot be read counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/home/commune_intent.h"
#include "core/home/home.h"
#include "core/home/info.h"
#include "service/live/drop_dir.h"

namespace kiv::live {

// Where a brief lies that has not been ingested, or where it would lie.
struct PendingDrop {
  Path path;
  bool unspooled = false;  // Outside the endpoint's drop directory, where no pulse looks.
};

// Under the endpoint's recorded working directory, or else, if the file is only there, under
// `own_cwd`. None when the adapter names no directory, or there is nothing to resolve it against.
std::optional<PendingDrop> resolve_filedrops(const std::optional<std::string>& dir,
                                             const std::optional<std::string>& recorded_cwd,
                                             const std::optional<std::string>& own_cwd,
                                             const PerchName& id, DropKind kind);

struct PendingDrops {
  std::optional<PendingDrop> commune;
  std::optional<PendingDrop> signoff;
};

// The role, the live and the project context and the pending briefs, each in its own element; none
// when there is none of them. It is noted in the digest as put before the agent.
std::optional<std::string> download_psyche_context(const Home& home, const PerchName& id,
                                                   std::string_view project,
                                                   const PendingDrops& pending);

// Three ways in which that context may be behind. Each gives one line when it applies.
std::optional<std::string> unspooled_notice(const PerchName& id, DropKind kind,
                                            const std::optional<PendingDrop>& drop);
std::optional<std::string> ingest_fault_notice(const PerchName& id,
                                               const std::optional<home::PsycheHostError>& error);
std::optional<std::string> expected_never_ingested_notice(
    const PerchName& id, const std::optional<home::CommuneIntent>& intent,
    const std::optional<PendingDrop>& commune, std::uint64_t now_ms);

}  // namespace kiv::live
