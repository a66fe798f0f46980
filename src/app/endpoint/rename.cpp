/*
 * Moves an endpoint to a new id in three steps: perches, then settings, then context. What would
 * forbid the rename is checked before the first move. Nothing is rolled back after a failure; the
 * same call can be made again, and it then passes over the missing perches to what is still under
 * the old id.
 */
#include "app/endpoint/rename.h"

#include <string_view>

#include "app/endpoint/settings.h"
#include "app/endpoint/stop.h"
#include "core/context/context_store.h"
#include "core/context/layout.h"
#include "core/home/rename.h"

namespace kiv::endpoint {
namespace {

using context::ContextStore;

// Without a store that opens, a rename goes on as if there were no context.
Result<bool> has_branch(const Result<ContextStore>& store, const EndpointId& id) {
  if (!store) return false;
  return with_context("context store", store->branch_store().has_branch(context::agent_branch(id)));
}

// The rest of a rename whose perches have moved, or never were.
Result<> rename_the_rest(const Home& home, const Result<ContextStore>& store,
                         const EndpointId& old_id, const EndpointId& new_id, bool had_perch) {
  // The advice to rerun is given only if perches moved in this call; otherwise the plain error is
  // enough.
  const auto step = [&](std::string_view what, const Result<>& result) -> Result<> {
    if (result) return {};
    if (!had_perch) return fail("{} rename: {}", what, result.error());
    return fail(
        "perches renamed but {0} rename failed: {1}\n"
        "recover: rerun `kiv endpoint rename {2} {3}` after fixing the cause (perch arm will "
        "report NotFound and the {0} arm will retry)",
        what, result.error(), old_id, new_id);
  };
  // A failure here returns before the context is touched, so both are left for the rerun.
  KIV_TRY(step("settings", move_settings(home, old_id, new_id)));
  return store ? step("context", store->rename_endpoint(old_id, new_id)) : Result<>();
}

}  // namespace

Result<std::vector<PerchName>> rename_endpoint(const Home& home, const EndpointId& old_id,
                                               const EndpointId& new_id) {
  const Result<ContextStore> store = ContextStore::open_or_init(home);
  // A failed lookup ends the rename too, as the new id might be taken.
  if (KIV_TRY(has_branch(store, new_id))) {
    return fail("context branch already exists: {}", context::agent_branch(new_id));
  }
  if (is_hosted(home, old_id)) return fail("perch is live (stop it first): {}", old_id);
  KIV_TRY(check_access_store(home));

  const auto perches = home::rename_perch(home, old_id, new_id);
  if (!perches) {
    // This is what lets a rerun work. Say the perches moved and the settings failed: the second
    // call finds no perch, sees settings under the old id and goes on. Other perch failures, equal
    // ids, or an old id with nothing left end here.
    const bool has_the_rest =
        perches.error().kind == home::RenameFailure::no_perch && old_id != new_id &&
        (has_branch(store, old_id).value_or(false) || has_settings(home, old_id));
    if (!has_the_rest) return fail("{}", perches.error());
  }
  KIV_TRY(rename_the_rest(home, store, old_id, new_id, perches.has_value()));
  return perches.value_or(std::vector<PerchName>());
}

}  // namespace kiv::endpoint
