/*
 * Serves three kinds of records from peers: knocks, answers to knocks, and invite codes to redeem.
 * Each function works on the trust stores under their locks and gives back what the peer is to be
 * told; for answers and codes, nullopt keeps a store failure apart from a refusal. Rules are
 * written before the bookkeeping that marks them as used, so a failure in between leaves a grant
 * that stands. Notices to the local party are a courtesy and never change the reply.
 */
#include "service/remote/knock_inbound.h"

#include <variant>

#include "base/os/output.h"
#include "base/text/trim.h"
#include "core/trust/access_store.h"
#include "core/trust/knock_store.h"
#include "service/notify/knock_notice.h"
#include "service/remote/redemption.h"

namespace kiv::remote {
namespace {

void tell(const Home& home, notify::KnockNotice notice) {
  // Copied because the notice is moved into the call, while the report below still needs the name.
  const std::string party = notice.party;
  if (const auto told = notify::notify_knock_party(home, std::move(notice)); !told) {
    os::report("KNOCK_NOTICE_UNPRODUCED:{}: {} — the grant stands, the courtesy did not surface",
               party, told.error().text);
  }
}

peer::RedeemReply redeemed_reply(const trust::KnockCode& code, bool reverse_requested) {
  return {.outcome = peer::redeem_outcome::redeemed,
          .target = code.target,
          .granted = code.surfaces,
          .admit_node = code.admit_node,
          .reverse_requested = reverse_requested};
}

// Passes the code's note to the redeeming endpoint in the name of the note's owner. It runs after
// the grant, so a failure here is reported and takes nothing back. A code without a note returns
// at once.
void impart_for_code(const Home& home, const trust::KnockCode& code, const trust::Redeemer& who,
                     std::uint64_t now_ms) {
  if (!code.monic) return;
  if (!who.endpoint) {
    os::report(
        "MONIC_NOT_AN_ENDPOINT: this came from a human at {}, which holds no endpoint id to "
        "classify — the grant stands, the note was not recorded",
        who.node);
    return;
  }
  const auto owner = EndpointId::parse(code.monic->owner);
  // An owner that does not parse is put into the same Result type, so the one report below covers
  // both ways to fail.
  const auto imparted = owner ? impart_note(home, *owner, *who.endpoint, code.monic->text, now_ms)
                              : Result<mail::Imparted>(std::unexpected(owner.error()));
  if (!imparted) {
    os::report("MONIC_IMPART_FAIL:{}: {}: {} (the grant stands)", code.monic->owner, *who.endpoint,
               imparted.error().text);
  }
}

}  // namespace

// Expires old knocks, applies the peer's arrival limit, then files the knock and saves. The
// knocker's node is taken from `peer`, since the record's sender could put anything in its own
// fields.
std::string record_inbound_knock(const Home& home, const peer::KnockRecord& record,
                                 const NodeId& peer) {
  namespace outcome = peer::knock_outcome;
  auto store = trust::KnockStore::lock(home);
  if (!store) {
    os::report("KNOCK_STORE_DEGRADED: {}", store.error().text);
    return outcome::degraded;
  }
  const std::uint64_t now = os::now_ms();
  (*store)->expire_knocks(now);
  // Returns without saving, so a peer over its limit does not cause a write, and the expiry above
  // stays in memory.
  if (!(*store)->admit_arrival(peer.str(), now)) return outcome::rate_limited;
  (*store)->upsert(trust::Knock::stamped({.id = record.id,
                                          .knocker = record.knocker,
                                          .knocker_node = peer.str(),
                                          .target = record.target,
                                          .surfaces = record.surfaces,
                                          .mutual = record.mutual,
                                          .as_user = record.as_user},
                                         now));
  if (const auto saved = store->save(); !saved) {
    os::report("KNOCK_STORE_WRITE_FAIL: {}", saved.error().text);
    return outcome::degraded;
  }
  return outcome::queued;
}

std::optional<peer::AnswerReply> serve_one_answer(const Home& home,
                                                  const peer::AnswerRecord& record,
                                                  const NodeId& peer) {
  namespace reply = peer::answer_reply_outcome;
  // The words must match exactly: "Approved" is neither approved nor denied, and is ignored before
  // a store is locked.
  const bool approved = record.outcome == peer::answer_outcome::approved;
  if (!approved && record.outcome != peer::answer_outcome::denied)
    return peer::AnswerReply{reply::ignored};

  auto knocks = trust::KnockStore::lock(home);
  if (!knocks) return std::nullopt;
  // Changes the knock store in memory only. Until the save further down, a return leaves the file
  // as it was.
  const trust::ReceiptEffect effect =
      (*knocks)->apply_answer_receipt(record.id, record.answerer, peer.str(), approved);
  const auto* reverse = std::get_if<trust::ReverseGrant>(&effect);
  if (approved) {
    // The notice does not depend on the effect: a knock that asked for no way back is still
    // announced as approved, though the reply is then "ignored". The key is built from the
    // record's id, so the same answer sent twice for "k-1" carries "kiv-core:knock-answered:k-1"
    // both times.
    if (const trust::Knock* ours = (*knocks)->answered_outbound(record.id, record.answerer, peer)) {
      tell(home, {.party = ours->knocker,
                  .from_id = record.answerer,
                  .other_node = peer.str(),
                  .coalesce_key = "kiv-core:knock-answered:" + record.id,
                  .body = record.answerer +
                          (reverse ? " approved your knock — your side opened to them as you asked"
                                   : " approved your knock — you may now reach them")});
    }
  }
  if (std::holds_alternative<trust::NothingArmed>(effect)) return peer::AnswerReply{reply::ignored};
  if (!reverse) {
    if (!knocks->save()) return std::nullopt;
    return peer::AnswerReply{reply::applied};
  }

  // The access store is locked while the knock store is still held, and is saved first. If the
  // rule cannot be written, the knock store has not been saved either, so the pre-authorization is
  // still armed on disk when the peer sends its answer again.
  auto access = trust::AccessStore::lock(home);
  if (!access) return std::nullopt;
  if (!(*access)->apply_mutation(
          trust::reverse_mutation(*reverse, trust::Provenance::knock_approve)))
    return std::nullopt;
  if (!access->save()) return std::nullopt;
  // The rule is already in force at this point, so the answer counts as applied and the failed
  // save is only reported.
  if (!knocks->save()) {
    os::report(
        "ANSWER_STORE_UNSAVED:{}: the reverse rule is written but the knock store did not save — "
        "the pre-authorization may still read as armed",
        reverse->owner);
  }
  return peer::AnswerReply{reply::applied};
}

std::optional<peer::RedeemReply> serve_one_redeem(const Home& home,
                                                  const peer::RedeemRecord& record,
                                                  const NodeId& peer, std::uint64_t now_ms) {
  using Kind = RedeemResult::Kind;
  const peer::RedeemReply refused{.outcome = peer::redeem_outcome::refused};
  // Starts as the peer's node alone, which is how humans at that node redeem. An endpoint is added
  // only when the record is not sent as a user.
  trust::Redeemer who{.node = peer.str()};
  if (!record.as_user) {
    // A blank name is refused before the code is tried, so it does not use the code up.
    if (text::trim(record.redeemer).empty()) return refused;
    who.endpoint = record.redeemer;
  }
  const RedeemResult result = redeem_code(
      home, {.code = record.code, .redeemer = who, .now_ms = now_ms, .rec_id = record.id});
  switch (result.kind) {
    case Kind::refused:
    case Kind::raced:
    case Kind::own_code:
      // An echo means that this redemption was answered before. The peer gets the granted reply
      // again, with no second notice and no second note.
      if (result.echo) return redeemed_reply(result.code, result.echo->reverse_requested);
      return refused;
    case Kind::knock_degraded:
    case Kind::access_degraded:
    case Kind::access_refused:
    // These give no answer rather than a refusal, since the fault lies in this node's stores or
    // rules and not in the code.
    case Kind::access_unsaved: return std::nullopt;
    case Kind::knock_unsaved:
      os::report(
          "REDEEM_STORE_UNSAVED:{}: {} redeemed this code but the knock store did not save — the "
          "grant stands and the code may still read as unspent",
          result.code.target, who.key());
      // Goes on as redeemed, because the grant has been written: the target is told, the note is
      // passed on, and the peer learns what it got.
      break;
    case Kind::redeemed: break;
  }
  tell(home, {.party = result.code.target,
              .from_id = who.key(),
              .other_node = peer.str(),
              .body = fmt::format("your invite code was redeemed by {}", who.key())});
  impart_for_code(home, result.code, who, now_ms);
  return redeemed_reply(result.code, !result.requested.empty());
}

}  // namespace kiv::remote
