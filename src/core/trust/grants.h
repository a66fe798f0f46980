// Standing consent, identity/trust/grants.json: that an agent may use a capability without asking.
// What no row grants is denied, so `load` reads a damaged file as empty and the operator is asked
// again. Granting refuses a damaged file and leaves it as it is, and so does `load_checked`, for
// whoever shows the rows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "base/text/result.h"
#include "core/home/home.h"

namespace kiv::trust {

struct GrantRow {
  std::string capability;
  std::string agent;
  std::string node;
  // Narrows the grant. A row with one and a row without do not stand in for each other.
  std::optional<std::string> qualifier;

  bool operator==(const GrantRow&) const = default;
};

struct GrantStore {
  std::vector<GrantRow> rows;

  static GrantStore load(const Home& home);
  // The error names the file.
  static Result<GrantStore> load_checked(const Home& home);
  // These change the file. Granting twice leaves one row; revoking says whether there was one.
  static Result<> grant(const Home& home, const GrantRow& row);
  static Result<bool> revoke(const Home& home, const GrantRow& row);

  bool granted(const GrantRow& row) const;
};

const json::Shape<GrantRow>& shape_of(json::For<GrantRow>);
const json::Shape<GrantStore>& shape_of(json::For<GrantStore>);

}  // namespace kiv::trust
