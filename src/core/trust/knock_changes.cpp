/*
 * Each change opens the knock store under its lock, alters it in memory and saves it once, so
 * related edits reach the file together. KIV_TRY hands a failed read back before anything is
 * touched. A return before the save leaves the file as it was.
 */
#include "core/trust/knock_changes.h"

#include <string>
#include <utility>

#include "core/trust/knock_store.h"

namespace kiv::trust {

Result<bool> may_arrive(const Home& home, std::string_view node, std::uint64_t now_ms) {
  // admit_arrival counts the arrival only in this loaded copy, which is dropped unsaved.
  KnockStore store = KIV_TRY(KnockStore::load_checked(home));
  return store.admit_arrival(node, now_ms);
}

Result<bool> file_sent_knock(const Home& home, const Knock& knock, std::string_view answerer_node) {
  auto store = KIV_TRY(KnockStore::lock(home));
  // The knock's creation time serves as the clock, both here and for counting the arrival.
  store->expire_knocks(knock.created_ms);
  if (!store->admit_arrival(knock.knocker_node, knock.created_ms))
    return fail(ErrorKind::would_block, "rate limited");
  const bool replaced =
      store->upsert(answerer_node.empty() ? knock : knock.routed_to(answerer_node));
  if (knock.opens_own_side()) {
    // Armed in the same save as the knock, so the file does not get one without the other.
    store->arm_mutual({.key_id = knock.id,
                       .owner = knock.knocker,
                       .subject = knock.target,
                       .surfaces = knock.surfaces,
                       .answerer_node = std::string(answerer_node)});
  }
  KIV_TRY(store.save());
  return replaced;
}

Result<Result<>> file_knocks(const Home& home, std::span<const Knock> knocks) {
  auto store = KIV_TRY(KnockStore::lock(home));
  // Checked after the lock, so that even an empty list reports an unreadable store, yet writes no
  // file.
  if (knocks.empty()) return Result<Result<>>(std::in_place);
  for (const Knock& knock : knocks) store->upsert(knock);
  return Result<Result<>>(std::in_place, store.save());
}

Result<Result<bool>> deny_knock(const Home& home, std::string_view id, std::uint64_t now_ms) {
  auto store = KIV_TRY(KnockStore::lock(home));
  Knock* knock = store->answerable(id, now_ms);
  if (!knock) return Result<Result<bool>>(std::in_place, false);
  knock->state = KnockState::denied;
  Result<> saved = store.save();
  // The error has to be wrapped as the inner result; returned directly it would claim that the
  // store could not be read.
  if (!saved) return Result<Result<bool>>(std::in_place, fail(saved.error()));
  return Result<Result<bool>>(std::in_place, true);
}

Result<bool> record_knock_receipt(const Home& home, std::string_view id, std::uint64_t now_ms) {
  auto store = KIV_TRY(KnockStore::lock(home));
  if (!store->record_receipt(id, now_ms)) return false;
  KIV_TRY(store.save());
  return true;
}

Result<Result<>> add_code(const Home& home, KnockCode code) {
  auto store = KIV_TRY(KnockStore::lock(home));
  // Added as it is, without counting an arrival or looking for an equal code.
  store->codes.push_back(std::move(code));
  return Result<Result<>>(std::in_place, store.save());
}

}  // namespace kiv::trust
