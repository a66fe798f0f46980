// The endpoints that this node knows from its own records, but that no registry lists.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/endpoint/probes.h"
#include "app/endpoint/table.h"
#include "core/peer/presence_probe.h"

namespace kiv::endpoint {

inline constexpr std::string_view unlisted_state = "UNLISTED";

struct UnlistedRow {
  std::string id;
  std::optional<std::string> node;
  std::string provenance;  // "invited-outbound", "admits-inbound" or "recent-traffic".
  std::string evidence;
  std::optional<peer::Presence> presence;  // None when nobody was asked.
};

// Asks the job's node about its endpoint. It may outlive the listing: see probe_all_with.
using PresenceProbe = std::function<peer::Presence(const ProbeJob&, const std::string& probe_id)>;

// Fills in the presence of each row that has a node.
void probe_unlisted(std::span<UnlistedRow> rows, PresenceProbe probe);

// Their section of the listing. Empty when there are none.
std::string render_unlisted(std::span<const UnlistedRow> rows, const TableStyle& style);

}  // namespace kiv::endpoint
