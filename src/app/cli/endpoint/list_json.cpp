#include <algorithm>

#include "app/cli/endpoint/list.h"
#include "app/cli/local_perch_json.h"
#include "app/endpoint/self_pin.h"
#include "base/json/shape.h"
#include "core/home/markers.h"

namespace kiv::cli {
namespace {

using endpoint::ListedPerch;
using endpoint::Listing;

void add_present(json::Object& object, std::string name, const std::optional<std::string>& value) {
  if (value) object.append(std::move(name), *value);
}

void add_host_facts(json::Object& object, const Home& home, const home::InfoJson& info) {
  add_present(object, "host_error", info.host_error);
  add_present(object, "drop_dir", endpoint::registered_drop_dir(home, info));
}

json::Value self_json(const Home& home, const endpoint::SelfView& self) {
  const home::InfoJson info = self.info.value_or(home::InfoJson{});
  const auto of_perch = [&](json::Value value) {
    return self.info ? std::move(value) : json::Value();
  };
  json::Object pin{{"id", self.id},
                   {"status", of_perch(info.state)},
                   {"ready", of_perch(self.ready)},
                   {"alive", of_perch(self.alive)},
                   {"unbound", self.unbound},
                   {"description", info.resources},
                   {"psyche_host_error", nullptr}};
  if (const auto& error = info.psyche_host_error) {
    pin.set("psyche_host_error",
            fmt::format("{} ({} attempt{}; {})", error->reason, error->attempts,
                        error->attempts == 1 ? "" : "s", error->ts));
  }
  if (const auto& absent = info.psyche_role_absent) {
    pin.set("psyche_role_absent",
            fmt::format("no [session.{}] role declared — psyche turns skipped (since {})",
                        absent->role, absent->since));
  }
  add_present(pin, "translation_fault", info.translation_fault);
  add_host_facts(pin, home, info);
  return pin;
}

// Of this node's own rows the perch knows better than the advertisement, which may be old.
peer::Status status_of(const peer::ResourceRow& row, const Listing& listing) {
  if (row.node != listing.own_node) return row.status;
  const auto perch = std::ranges::find(listing.local, row.id,
                                       [](const ListedPerch& local) { return local.entry.id; });
  if (perch == listing.local.end()) return row.status;
  return perch->entry.alive || perch->entry.unbound ? peer::Status::active : peer::Status::offline;
}

json::Value subnet_json(const endpoint::ListedSubnet& subnet, const Listing& listing) {
  json::Array endpoints;
  for (const peer::ResourceRow& row : subnet.rows) {
    json::Object endpoint{{"id", row.id.str()},
                          {"node", row.node.str()},
                          {"node_label", row.node_label},
                          {"status", json::name_of(status_of(row, listing))},
                          {"resources", row.resources}};
    add_present(endpoint, "endpoint_type", row.endpoint_type);
    if (!row.recent_projects.empty()) endpoint.set("project", row.recent_projects.front());
    endpoints.emplace_back(std::move(endpoint));
  }
  return json::Object{{"name", subnet.name}, {"endpoints", std::move(endpoints)}};
}

json::Value perch_json(const Home& home, const ListedPerch& perch) {
  json::Object object = local_perch_json(perch.entry);
  if (perch.project) object.set("project", perch.project->id);
  if (!perch.entry.unbound) object.set("activity", home::activity_label_at(perch.dir));
  if (perch.info) add_host_facts(object, home, *perch.info);
  return object;
}

json::Value unlisted_json(const endpoint::UnlistedRow& row) {
  return json::Object{
      {"id", row.id},
      {"node", row.node},
      {"provenance", row.provenance},
      {"state", endpoint::unlisted_state},
      {"evidence", row.evidence},
      {"presence", row.presence ? json::Value(json::name_of(*row.presence)) : json::Value()}};
}

}  // namespace

json::Value listing_json(const Home& home, const Listing& listing,
                         const std::optional<std::string>& caller) {
  json::Array subnets;
  for (const auto& subnet : listing.subnets) subnets.push_back(subnet_json(subnet, listing));
  json::Array local;
  for (const auto& perch : listing.local) local.push_back(perch_json(home, perch));
  json::Array unlisted;
  for (const auto& row : listing.unlisted) unlisted.push_back(unlisted_json(row));
  return json::Object{
      {"self", caller ? self_json(home, endpoint::view_self(home, *caller)) : json::Value()},
      {"subnets", std::move(subnets)},
      {"local", std::move(local)},
      {"unlisted", std::move(unlisted)}};
}

}  // namespace kiv::cli
