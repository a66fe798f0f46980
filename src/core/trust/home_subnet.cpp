/*
 * Settles the home subnet of endpoints and notes it in their records. For a new or replaced record
 * stamp_creation_fields fills in the caller's InfoJson and leaves the writing to the caller, while
 * create_anchored_skeleton writes a whole record itself and adopt_for_unset completes records
 * already on disk. Whichever path assigns a home then calls seed_endpoint_scopes and goes on even
 * if that fails. Code that touches a record on disk looks once without the lock and again under
 * it, since another process may have been faster.
 */
#include "core/trust/home_subnet.h"

#include <tuple>

#include "base/os/file.h"
#include "base/text/split.h"
#include "core/home/perch.h"
#include "core/trust/visibility.h"

namespace kiv::trust {
namespace {

using home::InfoJson;

// Naming the adapter "alpha" again must not lose the profile of "alpha:work".
std::optional<std::string> adapter_after_rebind(const std::optional<std::string>& existing,
                                                const std::optional<std::string>& given) {
  // The colon keeps the match to whole adapter names: for an existing "alpha:work", "alpha" keeps
  // the profile, but "alp" replaces it, as "alp:" is no prefix of it.
  const bool keep = !given || (existing && existing->starts_with(*given + ':'));
  return keep ? existing : given;
}

// Expects the requested adapter in `info.adapter` already, as it is weighed against the existing
// one. Fields not named here stay as the new record has them.
void carry_over(InfoJson& info, const InfoJson& existing) {
  info.home_subnet = existing.home_subnet;
  info.adapter = adapter_after_rebind(existing.adapter, info.adapter);
  info.resources = existing.resources;
  info.rest.auto_suspend_after_ms = existing.rest.auto_suspend_after_ms;
}

bool set_home_if_unset(const home::Perch& perch, const SubnetName& subnet) {
  // Looking first spares most perches a lock and a flush, on every pass of the registry host.
  const std::optional<InfoJson> seen = home::read_info(perch);
  // An empty string counts as a home that was set, so such a perch is left alone.
  if (!seen || seen->home_subnet) return false;
  const Result<bool> was_set = home::mutate_info(perch, [&](InfoJson& info) {
    // Another process may have set a home since the first look.
    if (info.home_subnet) return false;
    info.home_subnet = subnet.str();
    return true;
  });
  // A failed write counts as not set, so the perch is not reported as adopted and a later pass can
  // try again.
  return was_set.value_or(false);
}

Result<bool> write_info_if_absent(const home::Perch& perch, const InfoJson& info) {
  if (home::read_info(perch)) return false;
  // Has to be asked before the directories are made. It records whether the cleanup below may
  // remove the perch; one that was there before can hold other files.
  const bool made_here = !os::exists(perch.dir());
  KIV_TRY(os::create_directories(perch.dir()));
  const os::FileLock lock = KIV_TRY(home::lock_perch_sentinel(perch));
  // Whoever held the lock before us may have written the record, and that one stays.
  if (home::read_info(perch)) return false;
  if (auto written = home::write_info_unlocked(perch, info); !written) {
    // A perch without a record would pass for an endpoint that exists, and keep its id taken.
    if (made_here) std::ignore = os::remove_tree(perch.dir());
    return fail(written.error());
  }
  return true;
}

// The home of a worker's or a psyche's parent.
std::optional<std::string> nested_parent_home(const Home& home, const PerchName& id) {
  const std::optional<PerchName> parent = home::infer_parent(id);
  if (!parent) return std::nullopt;
  const std::optional<InfoJson> info = home::read_info(home::Perch(home, *parent));
  // An empty home is no home to pass on, so the child is treated as if its parent had none.
  if (!info || info->home_subnet == "") return std::nullopt;
  return info->home_subnet;
}

}  // namespace

Result<std::optional<SubnetName>, HomeError> assign_home(
    const SubnetStore& subnets, std::optional<std::string_view> requested) {
  // The request is looked at before the number of subnets, so naming a subnet on a node without
  // any is refused and not silently dropped.
  if (requested) {
    if (const SubnetRecord* record = subnets.find(*requested)) return record->name;
    return fail(HomeRefusal::not_member,
                "not a member of subnet '{}' — cannot home an endpoint there", *requested);
  }
  if (subnets.subnets.empty()) return std::nullopt;
  if (subnets.subnets.size() == 1) return subnets.subnets.front().name;
  return fail(HomeRefusal::ambiguous,
              "this node holds {} subnets ({}) — pass --subnet <name> (home is assigned at "
              "creation, no guessing)",
              subnets.subnets.size(), text::join(subnets.names(), ", "));
}

std::optional<std::string> effective_subnet(const Home& home, const PerchName& id,
                                            std::optional<std::string_view> explicit_subnet) {
  return explicit_subnet ? std::string(*explicit_subnet) : nested_parent_home(home, id);
}

Result<> seed_endpoint_scopes(const Home& home, const PerchName& id, std::string_view subnet) {
  return VisibilityStore::update(home, [&](VisibilityStore& store) {
    // The look is made inside the update, on the store that is about to be changed.
    if (!store.sync_subnets.contains(id.str())) store.set_sync_subnets(id, {std::string(subnet)});
  });
}

Result<bool, HomeError> stamp_creation_fields(const Home& home, InfoJson& info,
                                              const std::optional<InfoJson>& existing,
                                              const CreationRequest& request) {
  // Must come before carry_over, which decides between this adapter and the existing one.
  info.adapter = request.adapter;
  if (existing) carry_over(info, *existing);
  // A settled home stands. The requested subnet is not even checked then.
  if (existing && existing->home_subnet) return false;

  const auto assigned = assign_home(SubnetStore::load(home), request.subnet);
  // Only a new record can be refused. For an existing one the error turns into "no subnet" on the
  // next line: with two subnets and no request it stays homeless and the result is false.
  if (!assigned && !existing) return fail(assigned.error());
  const std::optional<SubnetName> subnet = assigned.value_or(std::nullopt);
  if (!subnet) return false;
  info.home_subnet = subnet->str();
  // Uses `info.id`, which the caller must have filled in.
  std::ignore = seed_endpoint_scopes(home, info.id, *subnet);
  return true;
}

std::vector<PerchName> adopt_for_unset(const Home& home, const SubnetStore& subnets) {
  if (subnets.subnets.size() != 1) return {};
  const SubnetName& subnet = subnets.subnets.front().name;
  std::vector<PerchName> adopted;
  for (const PerchName& id : home::list_self_perch_ids(home)) {
    // Skips perches that have a home or could not be written, so their sync lists are not touched.
    if (!set_home_if_unset(home::Perch(home, id), subnet)) continue;
    std::ignore = seed_endpoint_scopes(home, id, subnet);
    adopted.push_back(id);
  }
  return adopted;
}

Result<bool> create_anchored_skeleton(const Home& home, const AnchoredSkeleton& skeleton,
                                      const os::Clock& clock) {
  // The home is taken as given, without a look at the SubnetStore, so the caller has to settle it
  // first.
  const InfoJson info{.id = skeleton.id,
                      .started = clock.now_rfc3339(),
                      .pid = os::own_pid(),
                      .type = protocol::EndpointType::Kind::live_agent,
                      .cwd = skeleton.cwd,
                      .status = home::Status::unbound,
                      .home_subnet = skeleton.home_subnet,
                      .adapter = skeleton.adapter};
  // Seeding waits until the record is ours. Otherwise a call that found an existing endpoint would
  // still change what that one syncs with.
  if (!KIV_TRY(write_info_if_absent(home::Perch(home, skeleton.id), info))) return false;
  if (info.home_subnet) std::ignore = seed_endpoint_scopes(home, info.id, *info.home_subnet);
  return true;
}

}  // namespace kiv::trust
