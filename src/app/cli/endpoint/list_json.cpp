/*
 * Converts a gathered Listing into a ListingDocument and defines how each part of that document is
 * written as JSON. The entry point is listing_json, which builds the caller's part from the home
 * and then converts the subnet, local and unlisted rows one by one, keeping their order. The
 * shape_of functions fix the member names and their order in the output. They also decide what an
 * empty optional becomes: a nullable member is written as null, an optional one is left out. A
 * flattened member puts its own members straight into the enclosing object.
 */
#include <algorithm>

#include "app/cli/endpoint/list.h"
#include "app/endpoint/self_pin.h"
#include "base/json/shape.h"
#include "core/home/markers.h"

namespace kiv::cli {
namespace {

using endpoint::ListedPerch;
using endpoint::Listing;
using Document = ListingDocument;

// Used for the caller and for local rows alike, so both report a host in the same way.
Document::HostFacts host_facts(const Home& home, const home::InfoJson& info) {
  return {info.faults.host_error, endpoint::registered_drop_dir(home, info)};
}

// Reason "gone", 2 attempts and time "noon" give "gone (2 attempts; noon)". Just one attempt drops
// the plural "s"; zero keeps it.
std::optional<std::string> psyche_host_error(const home::InfoJson& info) {
  const auto& error = info.faults.psyche_host_error;
  if (!error) return std::nullopt;
  return fmt::format("{} ({} attempt{}; {})", error->reason, error->attempts,
                     error->attempts == 1 ? "" : "s", error->ts);
}

// Role "dream" and since "dawn" give "no [session.dream] role declared — psyche turns skipped
// (since dawn)".
std::optional<std::string> psyche_role_absent(const home::InfoJson& info) {
  const auto& absent = info.faults.psyche_role_absent;
  if (!absent) return std::nullopt;
  return fmt::format("no [session.{}] role declared — psyche turns skipped (since {})",
                     absent->role, absent->since);
}

Document::Self self_of(const Home& home, const endpoint::SelfView& self) {
  Document::Self pin{.id = self.id, .unbound = self.unbound};
  // Without a record only the id and the unbound flag are known; everything else stays empty, so
  // "status", "ready" and "alive" are written as null.
  if (!self.info) return pin;
  const home::InfoJson& info = *self.info;
  // The status here is the tag of the endpoint's type, such as "ready_agent", and not the Active
  // or Offline of a subnet row.
  pin.status = info.type.tag();
  pin.ready = self.ready;
  pin.alive = self.alive;
  pin.description = info.resources;
  pin.psyche_host_error = psyche_host_error(info);
  pin.psyche_role_absent = psyche_role_absent(info);
  pin.translation_fault = info.hosting.translation_fault;
  pin.host = host_facts(home, info);
  return pin;
}

// Of this node's own rows the perch knows better than the advertisement, which may be old.
peer::Status status_of(const peer::ResourceRow& row, const Listing& listing) {
  // Rows of other nodes keep their advertised status, even if a local perch has the same id.
  if (row.node != listing.own_node) return row.status;
  const auto perch = std::ranges::find(listing.local, row.id,
                                       [](const ListedPerch& local) { return local.entry.id; });
  // An own row without a local perch has nothing better to go by than the advertisement.
  if (perch == listing.local.end()) return row.status;
  // Being unbound counts as active too: alive=false with unbound=true gives active. With both
  // false the row is offline, even where the advertisement says active.
  return perch->entry.alive || perch->entry.unbound ? peer::Status::active : peer::Status::offline;
}

Document::Subnet subnet_of(const endpoint::ListedSubnet& subnet, const Listing& listing) {
  Document::Subnet listed{.name = subnet.name};
  for (const peer::ResourceRow& row : subnet.rows) {
    listed.endpoints.push_back({.id = row.id.str(),
                                .node = row.node.str(),
                                .node_label = row.node_label,
                                .status = status_of(row, listing),
                                .resources = row.resources,
                                .endpoint_type = row.endpoint_type});
    // Only the first recent project is shown, so {"p1", "p2"} gives "p1". With none the member is
    // left out. The row was pushed just above, so back() is that row.
    if (!row.recent_projects.empty()) listed.endpoints.back().project = row.recent_projects.front();
  }
  return listed;
}

Document::Local local_of(const Home& home, const ListedPerch& listed) {
  Document::Local local{.entry = listed.entry};
  if (listed.project) local.project = listed.project->id;
  // An unbound perch gets no activity label, and the member is then missing from its row.
  if (!listed.entry.unbound) local.activity = home::activity_label_at(listed.perch);
  // Zero waiting messages leave the member out. Otherwise the reason keeps its default, so 3
  // messages give {"messages":3,"for":"persons_line"}.
  if (listed.waiting_for_person > 0) local.waiting = {.messages = listed.waiting_for_person};
  if (listed.info) local.host = host_facts(home, *listed.info);
  return local;
}

// The state is the same constant for each of these rows; the row itself carries none.
Document::Unlisted unlisted_of(const endpoint::UnlistedRow& row) {
  return {.id = row.id,
          .node = row.node,
          .provenance = row.provenance,
          .state = std::string(endpoint::unlisted_state),
          .evidence = row.evidence,
          .presence = row.presence};
}

}  // namespace

// The JSON name "for" is a C++ keyword and cannot name a field, hence the differing field name.
const json::Shape<ListingWaiting>& shape_of(json::For<ListingWaiting>) {
  // A function-local static is built on the first call and lives until the program ends, so
  // returning a reference to it is valid. The other shapes here do the same.
  static const json::Shape<ListingWaiting> shape{
      json::required("messages", &ListingWaiting::messages),
      json::required("for", &ListingWaiting::reason),
  };
  return shape;
}

// These members are flattened into the caller's object and into local rows, so their names must
// not clash with any there.
const json::Shape<Document::HostFacts>& shape_of(json::For<Document::HostFacts>) {
  static const json::Shape<Document::HostFacts> shape{
      json::optional("host_error", &Document::HostFacts::host_error),
      json::optional("drop_dir", &Document::HostFacts::drop_dir),
  };
  return shape;
}

// The first psyche member is written as null when there is no error, while the role and
// translation members vanish when empty. Readers of the JSON see that difference.
const json::Shape<Document::Self>& shape_of(json::For<Document::Self>) {
  using Self = Document::Self;
  static const json::Shape<Self> shape{
      json::required("id", &Self::id),
      json::nullable("status", &Self::status),
      json::nullable("ready", &Self::ready),
      json::nullable("alive", &Self::alive),
      json::required("unbound", &Self::unbound),
      json::nullable("description", &Self::description),
      json::nullable("psyche_host_error", &Self::psyche_host_error),
      json::optional("psyche_role_absent", &Self::psyche_role_absent),
      json::optional("translation_fault", &Self::translation_fault),
      json::flattened(&Self::host),
  };
  return shape;
}

const json::Shape<Document::Remote>& shape_of(json::For<Document::Remote>) {
  using Remote = Document::Remote;
  static const json::Shape<Remote> shape{
      json::required("id", &Remote::id),
      json::required("node", &Remote::node),
      json::nullable("node_label", &Remote::node_label),
      json::required("status", &Remote::status),
      json::nullable("resources", &Remote::resources),
      json::optional("endpoint_type", &Remote::endpoint_type),
      json::optional("project", &Remote::project),
  };
  return shape;
}

const json::Shape<Document::Subnet>& shape_of(json::For<Document::Subnet>) {
  static const json::Shape<Document::Subnet> shape{
      json::required("name", &Document::Subnet::name),
      json::required("endpoints", &Document::Subnet::endpoints),
  };
  return shape;
}

// The perch entry's own members come first, at the same level as "project" and the rest, not in a
// nested object.
const json::Shape<Document::Local>& shape_of(json::For<Document::Local>) {
  using Local = Document::Local;
  static const json::Shape<Local> shape{
      json::flattened(&Local::entry),
      json::optional("project", &Local::project),
      json::optional("activity", &Local::activity),
      json::optional("waiting", &Local::waiting),
      json::flattened(&Local::host),
  };
  return shape;
}

const json::Shape<Document::Unlisted>& shape_of(json::For<Document::Unlisted>) {
  using Unlisted = Document::Unlisted;
  static const json::Shape<Unlisted> shape{
      json::required("id", &Unlisted::id),
      json::nullable("node", &Unlisted::node),
      json::required("provenance", &Unlisted::provenance),
      json::required("state", &Unlisted::state),
      json::required("evidence", &Unlisted::evidence),
      json::nullable("presence", &Unlisted::presence),
  };
  return shape;
}

// All four members are written whatever the listing holds: an empty listing without a caller still
// gives "self":null and three empty arrays.
const json::Shape<Document>& shape_of(json::For<Document>) {
  static const json::Shape<Document> shape{
      json::nullable("self", &Document::self),
      json::required("subnets", &Document::subnets),
      json::required("local", &Document::local),
      json::required("unlisted", &Document::unlisted),
  };
  return shape;
}

Document listing_json(const Home& home, const Listing& listing,
                      const std::optional<std::string>& caller) {
  Document document;
  // A caller whose id has no record still yields an object, with nulls in it; "self" itself is
  // null only when no caller was passed.
  if (caller) document.self = self_of(home, endpoint::view_self(home, *caller));
  for (const auto& subnet : listing.subnets) document.subnets.push_back(subnet_of(subnet, listing));
  for (const auto& perch : listing.local) document.local.push_back(local_of(home, perch));
  for (const auto& row : listing.unlisted) document.unlisted.push_back(unlisted_of(row));
  return document;
}

}  // namespace kiv::cli
