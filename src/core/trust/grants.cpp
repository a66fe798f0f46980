#include "core/trust/grants.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/json/store.h"

namespace kiv::trust {
namespace {

json::Store grants_file(const Home& home) {
  return {.path = home.trust_dir() / "grants.json", .lenient = true};
}

}  // namespace

GrantStore GrantStore::load(const Home& home) {
  return *json::load_store<GrantStore>(grants_file(home));
}

Result<> GrantStore::grant(const Home& home, const GrantRow& row) {
  // A grant is added to the rows that are there, so a damaged file is refused and left as it is.
  json::Store strict = grants_file(home);
  strict.lenient = false;
  return json::update_store<GrantStore>(strict, [&](GrantStore& store) {
    if (!store.granted(row)) store.rows.push_back(row);
  });
}

Result<bool> GrantStore::revoke(const Home& home, const GrantRow& row) {
  return json::update_store<GrantStore>(
      grants_file(home), [&](GrantStore& store) { return std::erase(store.rows, row) > 0; });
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
