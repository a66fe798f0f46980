/*
 * Keeps a node's knocks, codes, arrivals and pre-authorisations, and answers questions about them.
 * A change goes through `lock`, which takes the file lock and then reads, and it reaches the disk
 * only when the caller saves the locked store. Redeeming a code takes two steps, `claim_code` to
 * check it and `consume_claim` to spend it. `arm_mutual` leaves rows that a later receipt or
 * redemption uses up, and `armed_on` decides for all of these which rows still count.
 */
#include "core/trust/knock_store.h"

#include <algorithm>
#include <utility>

#include "base/json/shape.h"
#include "base/os/clock.h"
#include "core/trust/find_row.h"

namespace kiv::trust {
namespace {

// An arrival at 0 still counts at 3'599'999 and no longer at 3'600'000.
constexpr std::uint64_t arrival_window_ms = 3'600'000;

// Loading, locking and `path` all use this one description, so the lock guards the very file that
// is read and saved.
json::Store knocks_file(const Home& home) {
  return {.path = home.trust_dir() / "knocks.json", .mode = 0600};
}

// Serves a failed lock and a failed read alike, and keeps the kind of the underlying error.
auto degraded(const Home& home, const Error& reason) {
  return fail(reason.kind,
              "knock inbox at {} could not be read ({}) — pending knocks cannot be listed or "
              "answered until it is repaired",
              knocks_file(home).path.native(), reason);
}

// The predicate holds a view of `key_id`, so it must not outlive that string. Consumed rows never
// match, which is what lets the same key be armed again.
auto armed_on(PreAuthKey kind, std::string_view key_id) {
  return [kind, key_id](const MutualPreAuth& pre_auth) {
    return !pre_auth.consumed && pre_auth.kind == kind && pre_auth.key_id == key_id;
  };
}

}  // namespace

Path KnockStore::path(const Home& home) { return knocks_file(home).path; }

Result<KnockStore> KnockStore::load_checked(const Home& home) {
  Result<KnockStore> store = json::load_store<KnockStore>(knocks_file(home));
  if (!store) return degraded(home, store.error());
  return store;
}

// The error is dropped here, so a caller cannot tell a damaged file from an empty inbox.
KnockStore KnockStore::load(const Home& home) { return load_checked(home).value_or(KnockStore{}); }

Result<json::Locked<KnockStore>> KnockStore::lock(const Home& home) {
  // The lock comes before the load. The other way round, another process could save in between,
  // and our save would overwrite its change.
  Result<os::FileLock> held = json::lock_store(knocks_file(home));
  if (!held) return degraded(home, with_context("could not lock it", held.error()));
  KnockStore store = KIV_TRY(load_checked(home));
  return json::Locked(knocks_file(home), std::move(*held), std::move(store));
}

// An answered or expired knock does not match and stays in the list beside the fresh one. A
// pending knock whose time is up still matches until `expire_knocks` has marked it.
bool KnockStore::upsert(Knock knock) {
  return put_row(knocks, std::move(knock), [](const Knock& held, const Knock& fresh) {
    return held.state == KnockState::pending && held.knocker == fresh.knocker &&
           held.target == fresh.target && held.outbound == fresh.outbound;
  });
}

void KnockStore::expire_knocks(std::uint64_t now_ms) {
  for (Knock& knock : knocks) {
    // The bound mirrors the one in `answerable`: at exactly `expires_ms` a knock lapses and can no
    // longer be answered.
    if (knock.state == KnockState::pending && knock.expires_ms <= now_ms) {
      knock.state = KnockState::expired;
    }
  }
}

// Checks the time itself, so the result is right even if `expire_knocks` has not run. A knock with
// a `target_node` was routed to another node and is not answered here.
Knock* KnockStore::answerable(std::string_view id, std::uint64_t now_ms) {
  return find_row(knocks, [&](const Knock& knock) {
    return knock.id == id && knock.state == KnockState::pending && now_ms < knock.expires_ms &&
           !knock.target_node;
  });
}

// State and expiry play no part. A knock without a `target_node` never matches, not even for an
// empty `node`, because an empty optional equals no value.
const Knock* KnockStore::answered_outbound(std::string_view id, std::string_view target,
                                           std::string_view node) const {
  return find_row(knocks, [&](const Knock& knock) {
    return knock.id == id && knock.outbound && knock.target == target && knock.target_node == node;
  });
}

bool KnockStore::record_receipt(std::string_view id, std::uint64_t now_ms) {
  Knock* answered = find_row(knocks, [&](const Knock& knock) { return knock.id == id; });
  // A repeated receipt overwrites the time of the earlier one.
  if (answered) answered->receipt_ms = now_ms;
  return answered != nullptr;
}

bool KnockStore::admit_arrival(std::string_view node, std::uint64_t now_ms) {
  // Old rows of every node go first, so they neither count below nor pile up in the file.
  std::erase_if(arrivals, [&](const ArrivalRow& arrival) {
    return os::age_ms(arrival.ts_ms, now_ms) >= arrival_window_ms;
  });
  const auto count = std::ranges::count(arrivals, node, &ArrivalRow::node);
  // With nine rows the tenth arrival is added; with ten the next is refused and leaves no row, so
  // refusals do not prolong the wait. The count is signed and the limit is not, hence
  // `cmp_greater_equal`.
  if (std::cmp_greater_equal(count, arrival_limit)) return false;
  arrivals.push_back({std::string(node), now_ms});
  return true;
}

const KnockCode* KnockStore::find_code(std::string_view code) const {
  return find_row(codes, [&](const KnockCode& minted) { return minted.code == code; });
}

Result<CodeClaim, ClaimRefusal> KnockStore::claim_code(std::string_view code,
                                                       const Redeemer& redeemer,
                                                       std::uint64_t now_ms) {
  // Counted before the lookup, so that a wrong guess costs an arrival too.
  if (!admit_arrival(redeemer.node, now_ms)) return fail(ClaimRefusal::rate_limited);
  const KnockCode* minted = find_code(code);
  if (!minted) return fail(ClaimRefusal::unknown);
  // Tested before the expiry, so a spent code is reported as consumed even after its time is up.
  if (minted->consumed_by) return fail(ClaimRefusal::consumed);
  if (now_ms >= minted->expires_ms) return fail(ClaimRefusal::expired);
  return CodeClaim{minted->code, redeemer.key()};
}

bool KnockStore::consume_claim(const CodeClaim& claim) {
  // Looks for an unspent code again, because two claims can be out on the same one: the first to
  // get here wins. The expiry is not tested again, so a claim made in time stays good.
  KnockCode* unspent = find_row(codes, [&](const KnockCode& minted) {
    return minted.code == claim.code && !minted.consumed_by;
  });
  if (unspent) unspent->consumed_by = claim.redeemer;
  return unspent != nullptr;
}

void KnockStore::record_consumed_exchange(ConsumedExchange exchange) {
  consumed_exchanges.push_back(std::move(exchange));
}

const ConsumedExchange* KnockStore::consumed_by_same_exchange(std::string_view code,
                                                              std::string_view rec_id,
                                                              const Redeemer& redeemer) const {
  const KnockCode* minted = find_code(code);
  // A recorded exchange counts only once its code is marked as consumed, so a repeat is recognised
  // only after both steps.
  if (!minted || !minted->consumed_by) return nullptr;
  return find_row(consumed_exchanges, [&](const ConsumedExchange& exchange) {
    return exchange.code == code && exchange.rec_id == rec_id &&
           exchange.redeemer == redeemer.key() && exchange.origin_node == redeemer.node;
  });
}

// The owner is part of the match, so several owners can be armed on one key. A consumed row is not
// replaced; the new one is added beside it.
void KnockStore::arm_mutual(MutualPreAuth pre_auth) {
  put_row(pre_auths, std::move(pre_auth), [](const auto& held, const auto& fresh) {
    return armed_on(fresh.kind, fresh.key_id)(held) && held.owner == fresh.owner;
  });
}

const MutualPreAuth* KnockStore::armed_mutual(PreAuthKey kind, std::string_view key_id) const {
  return find_row(pre_auths, armed_on(kind, key_id));
}

bool KnockStore::consume_mutual(PreAuthKey kind, std::string_view key_id) {
  MutualPreAuth* armed = find_row(pre_auths, armed_on(kind, key_id));
  if (armed) armed->consumed = true;
  return armed != nullptr;
}

bool KnockStore::disarm_mutual(PreAuthKey kind, std::string_view key_id) {
  return std::erase_if(pre_auths, armed_on(kind, key_id)) > 0;
}

// An answer that names no node matches nothing, whatever the row holds.
ReceiptEffect KnockStore::apply_answer_receipt(std::string_view id, std::string_view answerer,
                                               std::string_view answerer_node, bool approved) {
  const auto armed = std::ranges::find_if(pre_auths, [&](const MutualPreAuth& pre_auth) {
    return armed_on(PreAuthKey::knock, id)(pre_auth) && pre_auth.subject == answerer &&
           !answerer_node.empty() && pre_auth.answerer_node == answerer_node;
  });
  if (armed == pre_auths.end()) return NothingArmed{};
  if (!approved) {
    pre_auths.erase(armed);
    return PreAuthDropped{};
  }
  // The row stays but no longer matches, so the same receipt coming again yields `NothingArmed`
  // and no second grant.
  armed->consumed = true;
  return ReverseGrant{armed->owner, armed->subject, armed->surfaces};
}

std::vector<ReverseDue> KnockStore::consume_redeemed(std::string_view code,
                                                     std::string_view fallback_subject,
                                                     const Surfaces& default_surfaces) {
  std::vector<ReverseDue> due;
  while (MutualPreAuth* armed = find_row(pre_auths, armed_on(PreAuthKey::code, code))) {
    // Ends the loop: `armed_on` skips the row from now on, and without this the same one would be
    // found forever.
    armed->consumed = true;
    const std::string subject(armed->subject.empty() ? fallback_subject : armed->subject);
    due.push_back({armed->side, {armed->owner, subject, armed->surfaces_for(default_surfaces)}});
  }
  return due;
}

// The rule goes on the owner's list, so `endpoint` is the owner, while the subject is whoever is
// let in.
RuleMutation reverse_mutation(const ReverseGrant& grant, Provenance provenance,
                              TargetTier subject_tier) {
  return {.rule = {.subject = subject_tier == TargetTier::node
                                  ? Subject::node(grant.subject)
                                  : Subject::sender_endpoint(grant.subject),
                   .surfaces = grant.surfaces,
                   .provenance = provenance},
          .endpoint = grant.owner};
}

const json::Shape<ArrivalRow>& shape_of(json::For<ArrivalRow>) {
  static const json::Shape<ArrivalRow> shape{
      json::required("node", &ArrivalRow::node),
      json::required("ts_ms", &ArrivalRow::ts_ms),
  };
  return shape;
}

const json::Shape<ConsumedExchange>& shape_of(json::For<ConsumedExchange>) {
  static const json::Shape<ConsumedExchange> shape{
      json::required("code", &ConsumedExchange::code),
      json::required("rec_id", &ConsumedExchange::rec_id),
      json::required("redeemer", &ConsumedExchange::redeemer),
      json::required("origin_node", &ConsumedExchange::origin_node),
      json::required("reverse_requested", &ConsumedExchange::reverse_requested),
  };
  return shape;
}

// Empty lists are left out, so an empty store is written as {}. Keys not named here are lost at
// the next save.
const json::Shape<KnockStore>& shape_of(json::For<KnockStore>) {
  static const json::Shape<KnockStore> shape{
      json::omittable("knocks", &KnockStore::knocks),
      json::omittable("codes", &KnockStore::codes),
      json::omittable("arrivals", &KnockStore::arrivals),
      json::omittable("pre_auths", &KnockStore::pre_auths),
      json::omittable("consumed_exchanges", &KnockStore::consumed_exchanges),
  };
  return shape;
}

}  // namespace kiv::trust
