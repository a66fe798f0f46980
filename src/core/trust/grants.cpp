#include "core/trust/grants.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/json/store.h"

namespace kiv::trust {
namespace {

// Deciding reads a damaged file as empty, so that nothing is granted by it, and revoking then finds
// nothing to take out. Granting refuses it and leaves it as it is: saving over it would erase every
// grant it still holds.
json::Store grants_file(const Home& home, bool lenient) {
  return {.path = home.trust_dir() / "grants.json", .lenient = lenient, .names_file = !lenient};
}

}  // namespace

GrantStore GrantStore::load(const Home& home) {
  return *json::load_store<GrantStore>(grants_file(home, true));
}

Result<GrantStore> GrantStore::load_checked(const Home& home) {
  return json::load_store<GrantStore>(grants_file(home, false));
}

Result<> GrantStore::grant(const Home& home, const GrantRow& row) {
  return json::update_store<GrantStore>(grants_file(home, false), [&](GrantStore& store) {
    if (!store.granted(row)) store.rows.push_back(row);
  });
}

Result<bool> GrantStore::revoke(const Home& home, const GrantRow& row) {
  return json::update_store<GrantStore>(
      grants_file(home, true), [&](GrantStore& store) { return std::erase(store.rows, row) > 0; });
}

bool GrantStore::granted(const GrantRow& row) const {
  return std::ranges::find(rows, row) != rows.end();
}

const json::Shape<GrantRow>& shape_of(json::For<GrantRow>) {
  static const json::Shape<GrantRow> shape{
      json::required("capability", &GrantRow::capability),
      json::required("agent", &GrantRow::agent),
      json::required("node", &GrantRow::node),
      json::optional("qualifier", &GrantRow::qualifier),
  };
  return shape;
}

const json::Shape<GrantStore>& shape_of(json::For<GrantStore>) {
  static const json::Shape<GrantStore> shape{json::defaulted("rows", &GrantStore::rows)};
  return shape;
}

}  // namespace kiv::trust
