#include "service/nethost/op_memory.h"

#include "link/ipc/refusal.h"

namespace kiv::nethost {

Result<OpMemory::Made> OpMemory::make_once(ipc::EffectJournal& journal,
                                           const std::optional<ipc::EffectKey>& key,
                                           const std::function<Result<std::uint64_t>()>& make) {
  if (!key) return Made{.id = KIV_TRY(make())};
  const auto applied_now = journal.apply_once(*key, kind_.effect, [&]() -> Result<> {
    record(*key, KIV_TRY(make()));
    return {};
  });
  if (!applied_now) {
    return fail(with_context(fmt::format("{} failed", kind_.request), applied_now.error()));
  }
  if (const auto id = recall(*key)) return Made{*id, *applied_now};
  return ipc::refuse(
      ipc::Refusal::no_longer_held,
      "{} op already applied but its {} is {} (broker restarted); retry with a fresh op_id",
      kind_.op, kind_.thing, ipc::phrase::no_longer_held);
}

void OpMemory::record(const ipc::EffectKey& key, std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  ids_[key] = id;
  by_age_.push_back(key);
  if (by_age_.size() <= capacity) return;
  ids_.erase(by_age_.front());
  by_age_.pop_front();
}

std::optional<std::uint64_t> OpMemory::recall(const ipc::EffectKey& key) {
  const std::lock_guard lock(mutex_);
  const auto found = ids_.find(key);
  return found == ids_.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace kiv::nethost
