/*
 * Stores a minted subnet, then records its mode and makes it the home of endpoints that have none.
 * Only the first write can fail the whole call, and nothing else is tried unless it succeeds.
 */
#include "service/membership/founding.h"

#include "core/trust/access_store.h"
#include "core/trust/home_subnet.h"

namespace kiv::membership {
namespace {

using trust::SubnetStore;

Result<> capture_mode(const Home& home, const Minted& subnet) {
  auto access = KIV_TRY(trust::AccessStore::lock(home));
  // A mode that is already captured costs no write.
  if (access->captured_subnet_mode(subnet.name) == subnet.mode) return {};
  access->capture_subnet_mode(subnet.name, subnet.mode);
  return access.save();
}

}  // namespace

Result<Founded> save_minted(const Home& home, const Minted& subnet) {
  KIV_TRY(SubnetStore::update(home, [&](SubnetStore& store) {
    return store.add_joined({.name = subnet.name,
                             .seed = subnet.member_seed,
                             .epoch = 1,
                             .admin_seed = subnet.admin_seed,
                             .mode = subnet.mode},
                            os::system_clock());
  }));
  Founded founded;
  if (const auto captured = capture_mode(home, subnet); !captured) {
    founded.capture_error = captured.error();
  }
  // The store is loaded afresh, so that it holds the subnet just added.
  founded.adopted = trust::adopt_for_unset(home, SubnetStore::load(home));
  return founded;
}

}  // namespace kiv::membership
