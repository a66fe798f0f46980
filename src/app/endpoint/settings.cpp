/*
 * Finds, removes and renames what three shared stores keep under an endpoint's id: access rules,
 * visibility and the auto-start entry. Each change first looks whether its store mentions the id,
 * so that an unconcerned file is not rewritten. forget_settings carries on past a failure and
 * collects warnings, while move_settings stops at the first.
 */
#include "app/endpoint/settings.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/os/file.h"
#include "core/trust/access_store.h"
#include "core/trust/visibility.h"

namespace kiv::endpoint {
namespace {

using home::DaemonConfig;
using home::StartupEndpoint;
using trust::AccessStore;
using trust::VisibilityStore;

// Loading would make the file, and say so.
bool has_access_store(const Home& home) { return os::exists(trust::access_file(home)); }

// The test for the file must come first, as loading a missing store would create it.
bool has_access_rules(const Home& home, const EndpointId& id) {
  return has_access_store(home) && AccessStore::load(home).lookup(id) != nullptr;
}

// The removal is made on a loaded copy that is then thrown away. Only its answer counts, whether
// there was anything to remove, and nothing is saved.
bool has_visibility(const Home& home, const EndpointId& id) {
  return VisibilityStore::load(home).remove_endpoint(id);
}

Result<> forget_access_rules(const Home& home, const EndpointId& id) {
  if (!has_access_rules(home, id)) return {};
  auto access = KIV_TRY(AccessStore::lock(home));
  access->open(id);
  return access.save();
}

// The new id is opened before the lists are renamed. In the other order, the rules just moved
// would be under the new id when it is opened.
Result<> move_access_rules(const Home& home, const EndpointId& old_id, const EndpointId& new_id) {
  if (!has_access_rules(home, old_id)) return {};
  auto access = KIV_TRY(AccessStore::lock(home));
  access->open(new_id);
  for (trust::EndpointAcl& list : access->endpoints) {
    if (list.endpoint == old_id) list.endpoint = new_id.str();
  }
  return access.save();
}

Result<> move_visibility(const Home& home, const EndpointId& old_id, const EndpointId& new_id) {
  if (!has_visibility(home, old_id)) return {};
  const auto rekey = [&](auto& by_endpoint) {
    // extract gives an empty handle when the old id is not in the map, and then nothing is
    // inserted. Otherwise the value replaces the one under the new id, if there is one.
    if (auto entry = by_endpoint.extract(old_id.str())) {
      by_endpoint.insert_or_assign(new_id.str(), std::move(entry.mapped()));
    }
  };
  return VisibilityStore::update(home, [&](VisibilityStore& store) {
    rekey(store.default_hide);
    rekey(store.overrides);
    rekey(store.sync_subnets);
  });
}

Result<> move_startup_entry(const Home& home, const EndpointId& old_id, const EndpointId& new_id) {
  if (!startup_entry(home, old_id)) return {};
  return DaemonConfig::update(home, [&](DaemonConfig& config) {
    // The new id's old entry goes first. After the renaming, this test would match the moved entry
    // too and erase it.
    std::erase_if(config.startup_endpoints, [&](const auto& entry) { return entry.id == new_id; });
    for (StartupEndpoint& entry : config.startup_endpoints) {
      if (entry.id == old_id) entry.id = new_id.str();
    }
  });
}

}  // namespace

std::optional<StartupEndpoint> startup_entry(const Home& home, std::string_view id) {
  const auto entries = DaemonConfig::load(home).startup_endpoints;
  const auto found = std::ranges::find(entries, id, &StartupEndpoint::id);
  // Returns a copy, since the loaded entries end with this function.
  return found == entries.end() ? std::nullopt : std::optional(*found);
}

bool has_settings(const Home& home, const EndpointId& id) {
  return has_access_rules(home, id) || has_visibility(home, id) || startup_entry(home, id);
}

// A store that does not exist passes, because there are no rules in it that could be hidden.
Result<> check_access_store(const Home& home) {
  if (has_access_store(home)) KIV_TRY(AccessStore::load_checked(home));
  return {};
}

void forget_settings(const Home& home, const EndpointId& id, std::vector<std::string>& warnings) {
  // A store that cannot be read is left untouched, and the removal is tried only once the check
  // has passed. Either way the visibility and the auto-start entry are still dealt with below.
  if (const auto readable = check_access_store(home); !readable) {
    warnings.push_back(fmt::format(
        "WARN: access rows for '{}' were NOT removed and no other endpoint's rules were touched — "
        "{}",
        id, readable.error()));
  } else if (const auto removed = forget_access_rules(home, id); !removed) {
    warnings.push_back(
        fmt::format("WARN: access rows for '{}' not removed: {}", id, removed.error()));
  }
  if (has_visibility(home, id)) {
    std::ignore =
        VisibilityStore::update(home, [&](VisibilityStore& store) { store.remove_endpoint(id); });
  }
  // This return is right only while the auto-start entry is the last step. Anything added after it
  // would be skipped for an endpoint without such an entry.
  if (!startup_entry(home, id)) return;
  if (const auto removed = DaemonConfig::remove_startup_endpoint(home, id); !removed) {
    warnings.push_back(
        fmt::format("WARN: auto-start entry for '{}' not removed: {}", id, removed.error()));
  }
}

// A failure ends the move there, with the earlier steps already saved. As a step does nothing once
// the old id is gone from its store, a repeated call goes on with what is left.
Result<> move_settings(const Home& home, const EndpointId& old_id, const EndpointId& new_id) {
  KIV_TRY(with_context("access rules", move_access_rules(home, old_id, new_id)));
  KIV_TRY(with_context("visibility", move_visibility(home, old_id, new_id)));
  return with_context("auto-start entry", move_startup_entry(home, old_id, new_id));
}

}  // namespace kiv::endpoint
