/*
 * Builds the listing in one pass over the stores of this node: its own perches, those nested below
 * the caller, the rows of each subnet, and last the endpoints known only from other evidence. The
 * ids met in the earlier steps are collected and handed to that last step, so the order of the
 * sections matters. Presence probes to other nodes come at the end and fill in the unlisted rows.
 * The slower steps run under roster waits that name their stage in the trace.
 */
#include "app/endpoint/listing.h"

#include <utility>

#include "app/endpoint/hosted_liveness.h"
#include "base/os/file.h"
#include "core/home/perch.h"
#include "core/home/roster_wait.h"
#include "core/home/spool.h"
#include "core/peer/exclusions.h"
#include "core/peer/snapshots.h"
#include "core/trust/node_key.h"
#include "service/remote/evidence.h"
#include "service/remote/probes.h"

namespace kiv::endpoint {
namespace {

// A load that throws skips the finish, so the trace does not say that it returned.
template <class Load>
auto traced(std::string_view stage, const Home& home, Load load) {
  home::RosterWait wait(stage, "none");
  auto loaded = load(home);
  wait.finish("outcome=returned");
  return loaded;
}

ListedPerch listed_perch(home::PerchRecord record, const home::Perch& perch,
                         const context::IndexRead& index) {
  // Both lookups read the entry, so they must come before the return, which moves it out of the
  // record.
  const std::vector<ProjectRef> projects = context::indexed_project_refs(index, record.entry.id);
  const std::uint64_t waiting = waiting_for_person(record.entry, perch);
  return {.entry = std::move(record.entry),
          .perch = perch,
          .info = std::move(record.info),
          .project = projects.empty() ? std::nullopt : std::optional(projects.front()),
          .waiting_for_person = waiting};
}

void add_nested(Listing& listing, const Home& home, const PerchName& caller,
                const context::IndexRead& index) {
  for (const home::NestedPerch& nested : home::enumerate_nested(home, caller)) {
    if (nested.entry) {
      listing.nested.push_back(
          listed_perch({*nested.entry, home::read_info(nested.perch)}, nested.perch, index));
    } else {
      // Without a status record there is no entry to make a row from, so just the name is kept.
      listing.nested_names.push_back(nested.id.str());
    }
  }
}

std::vector<UnlistedRow> unlisted_rows(const Home& home, const peer::Exclusions::Ids& listed,
                                       const peer::Exclusions& exclusions) {
  home::RosterWait wait("unlisted.evidence", "none");
  std::vector<UnlistedRow> rows;
  for (const auto& known : remote::gather_unlisted(home, listed, exclusions, os::now_ms())) {
    rows.push_back({known.id, known.node, std::string(known.provenance()), known.detail});
  }
  wait.finish("outcome=returned rows={} producer=evidence_gathered", rows.size());
  return rows;
}

// The closure copies the home and the asker, because a probe that overruns its budget goes on
// running after the listing has been returned.
PresenceProbe presence_probe(const Home& home, const std::string& asker) {
  return [home, asker](const ProbeJob& job, const std::string& id) {
    return remote::probe_presence(home, job.node,
                                  {.id = id, .asker = asker, .target = job.subject});
  };
}

}  // namespace

Listing gather_listing(const Home& home, const trust::SubnetStore& subnets,
                       const ListScope& scope) {
  Listing listing{.own_node = traced("roster.node_identity", home, trust::own_node_hex)};

  const context::IndexRead index = traced("roster.project_index", home, context::read_index);
  peer::Exclusions::Ids hosted;
  for (home::PerchRecord& record : listed_records(home)) {
    const home::PerchEntry& entry = record.entry;
    // Comes before the worker check, so that a worker left out of the local rows still counts as
    // hosted here.
    hosted.insert(entry.id.str());
    if (entry.type == protocol::EndpointType::Kind::worker && !scope.workers) continue;
    const home::Perch perch(home, entry.id);
    // The entry is a reference into the record, so it must not be read after this move; the perch
    // was built from it beforehand.
    listing.local.push_back(listed_perch(std::move(record), perch, index));
  }
  if (const auto caller = PerchName::parse(scope.caller.value_or(""))) {
    add_nested(listing, home, *caller, index);
  }

  const peer::Registries registries = peer::load_registry_snapshots(home);
  const peer::Exclusions exclusions(traced("roster.visibility", home, trust::VisibilityStore::load),
                                    subnets, hosted);
  // Starts as a copy, since the exclusions are built from the hosted ids alone while this set goes
  // on growing with the subnet rows.
  peer::Exclusions::Ids listed = hosted;
  for (const std::string& name : scope.subnet ? std::vector{*scope.subnet} : subnets.names()) {
    std::vector<peer::ResourceRow> rows = exclusions.projection(registries, name);
    // Taken before workers are erased: a worker hidden by the scope is still known through its
    // subnet and should not come back as unlisted.
    for (const peer::ResourceRow& row : rows) listed.insert(row.id.str());
    if (!scope.workers) {
      std::erase_if(rows, [](const auto& row) {
        return row.endpoint_type == protocol::EndpointType::Kind::worker;
      });
    }
    listing.subnets.push_back({name, std::move(rows)});
  }

  listing.unlisted = unlisted_rows(home, listed, exclusions);
  probe_unlisted(listing.unlisted, presence_probe(home, scope.caller.value_or("")));
  return listing;
}

}  // namespace kiv::endpoint
