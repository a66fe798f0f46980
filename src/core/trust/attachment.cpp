/*
 * Keeps the set of detached subnet names and cuts their records out of a loaded subnet list,
 * leaving the subnet file itself untouched.
 */
#include "core/trust/attachment.h"

#include "base/json/shape.h"

namespace kiv::trust {

json::Store AttachmentStore::file(const Home& home) {
  return {.path = home.identity_dir() / "attachment.json", .lenient = true};
}

bool AttachmentStore::set_detached(std::string_view subnet, bool detach) {
  // Both calls report a real change: `emplace` yields false for a name already there, and `erase`
  // counts 0 for one that is not.
  return detach ? detached.emplace(subnet).second : detached.erase(std::string(subnet)) > 0;
}

void AttachmentStore::filter_serving(std::vector<SubnetRecord>& records) const {
  std::erase_if(records, [&](const SubnetRecord& record) { return is_detached(record.name); });
}

Result<> AttachmentStore::reset_to(const Home& home, const std::vector<std::string>& names) {
  // Starting from an empty store, not the saved one, drops old names and needs no readable file.
  AttachmentStore store;
  store.detached.insert(names.begin(), names.end());
  const os::FileLock lock = KIV_TRY(json::lock_store(file(home)));
  return json::save_store(file(home), store);
}

SubnetStore load_serving_subnets(const Home& home) {
  SubnetStore store = SubnetStore::load(home);
  AttachmentStore::load(home).filter_serving(store.subnets);
  return store;
}

const json::Shape<AttachmentStore>& shape_of(json::For<AttachmentStore>) {
  static const json::Shape<AttachmentStore> shape{
      json::defaulted("detached", &AttachmentStore::detached),
  };
  return shape;
}

}  // namespace kiv::trust
