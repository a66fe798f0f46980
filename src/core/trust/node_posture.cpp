#include "core/trust/node_posture.h"

#include "core/trust/access_store.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust {
namespace {

std::unexpected<PostureFailure> failure(PostureFailureKind kind, const Error& error) {
  return std::unexpected(PostureFailure{kind, error.text});
}

Result<json::Locked<AccessStore>, PostureFailure> lock_access(const Home& home) {
  auto store = AccessStore::lock(home);
  if (!store) return failure(PostureFailureKind::access_unreadable, store.error());
  return *std::move(store);
}

Result<void, PostureFailure> save(const json::Locked<AccessStore>& store) {
  if (const auto saved = store.save(); !saved) {
    return failure(PostureFailureKind::access_unsaved, saved.error());
  }
  return {};
}

// Whether the captured fallback had to change.
Result<bool, PostureFailure> enforce(const Home& home, std::string_view subnet, Mode mode) {
  auto store = KIV_TRY(lock_access(home));
  if (store->captured_subnet_mode(subnet) == mode) return false;
  store->capture_subnet_mode(subnet, mode);
  KIV_TRY(save(store));
  return true;
}

}  // namespace

Result<void, PostureFailure> set_node_posture(const Home& home, Mode mode) {
  auto store = KIV_TRY(lock_access(home));
  store->node.modes.all = mode;
  return save(store);
}

Result<bool, PostureFailure> set_node_surface_posture(const Home& home, std::string_view surface,
                                                      std::optional<Mode> mode) {
  auto store = KIV_TRY(lock_access(home));
  if (!mode) {
    if (!store->clear_node_surface_mode(surface)) return false;
  } else {
    if (store->node_surface_mode(surface) == *mode) return false;
    store->set_node_surface_mode(surface, *mode);
  }
  KIV_TRY(save(store));
  return true;
}

Result<PostureRefresh, PostureFailure> refresh_subnet_posture(const Home& home,
                                                              std::string_view subnet) {
  using Kind = PostureRefresh::Kind;
  const SubnetStore subnets = SubnetStore::load(home);
  const SubnetRecord* const record = subnets.find(subnet);
  if (!record) return PostureRefresh{.kind = Kind::no_subnet};
  const std::optional<Mode> declared =
      record->declared_seen ? std::optional(record->declared_seen->mode) : std::nullopt;
  const std::optional<Mode> captured = record->mode;
  if (!declared && !captured) return PostureRefresh{.kind = Kind::nothing_declared};
  if (!declared || declared == captured) {
    const bool changed = KIV_TRY(enforce(home, subnet, *captured));
    return PostureRefresh{.kind = Kind::current, .mode = *captured, .fallback_changed = changed};
  }
  KIV_TRY(enforce(home, subnet, *declared));
  const auto adopted = SubnetStore::update(
      home, [&](SubnetStore& store) { return store.adopt_declared_seen(subnet); });
  if (!adopted) return failure(PostureFailureKind::subnet_unsaved, adopted.error());
  return PostureRefresh{.kind = Kind::adopted, .mode = *declared};
}

}  // namespace kiv::trust
