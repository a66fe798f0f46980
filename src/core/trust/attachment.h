// The subnets that this node belongs to but does not serve for now: identity/attachment.json. The
// daemon sets it anew from its settings at every start, so a damaged file is replaced.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/trust/stored.h"
#include "core/trust/subnet_store.h"

namespace kiv::trust {

struct AttachmentStore : Stored<AttachmentStore> {
  static json::Store file(const Home& home);

  std::set<std::string, std::less<>> detached;

  bool is_detached(std::string_view subnet) const { return detached.contains(subnet); }
  // Whether it was a change.
  bool set_detached(std::string_view subnet, bool detach);
  // Takes out the records of the detached subnets.
  void filter_serving(std::vector<SubnetRecord>& records) const;

  // Writes the file with exactly these names, whatever it held.
  static Result<> reset_to(const Home& home, const std::vector<std::string>& names);
};

// The node's subnets without the detached ones.
SubnetStore load_serving_subnets(const Home& home);

const json::Shape<AttachmentStore>& shape_of(json::For<AttachmentStore>);

}  // namespace kiv::trust
