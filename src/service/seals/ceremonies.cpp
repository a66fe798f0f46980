/*
 * Vets requests to seal or enroll, shows the statement to the controller of the endpoint's
 * session, and turns the answer into a stored record. The dispatch functions refuse what they can
 * before anything is pending; open_overlay then enters the ceremony in the shared table and queues
 * the overlay event. Answers come back by id to judge_proof or judge_code, whose mint functions
 * look the ceremony up again, since a disconnect may have removed it meanwhile. It has to stay in
 * the table until its mint is over; end_ceremony then takes it out, and only the one who takes it
 * replies to the requester.
 */
#include "service/seals/ceremonies.h"

#include <memory>

#include "base/os/output.h"
#include "base/text/encoding.h"
#include "base/text/utf8.h"
#include "core/trust/enrollments.h"
#include "core/trust/gate_ledger.h"
#include "core/trust/node_key.h"
#include "core/trust/seals.h"
#include "core/trust/subnet_store.h"
#include "service/broker/broker.h"
#include "service/broker/engine_room_gate.h"

namespace kiv::seals {
namespace {

using broker::Broker;
using broker::Client;
using broker::Conn;
using broker::Seat;
using broker::SessionRef;

using Kind = trust::AttemptClass::Kind;

// Counted in Unicode scalars, not bytes: 500 two-byte letters fill 1000 bytes and still pass,
// while 501 ASCII letters are refused.
constexpr std::size_t content_cap = 500;

// These words go out both in the requester's reply and in the controller's result event. To the
// controller, "refused" is not always final: a wrong code or a bad signature sends it while the
// ceremony stays open.
constexpr char admitted[] = "admitted";
constexpr char refused[] = "refused";
constexpr char cancelled[] = "cancelled";
constexpr char throttled[] = "throttled";

// The token is set only when a seal was minted. An enrollment on its own is admitted without one,
// so test the outcome, not the token, to learn whether a ceremony succeeded.
struct MintOutcome {
  std::string outcome;
  std::string detail;
  std::optional<std::string> token;
};

MintOutcome refusal(std::string detail) { return {refused, std::move(detail), std::nullopt}; }

// Holds one of three states: the three FIDO2 fields set together when this node has an enrollment
// for the subnet, offer_enroll alone when it has none, or nothing at all, which leaves the overlay
// with the plain code.
struct MintOffers {
  std::optional<Fido2Offer> fido2;
  std::optional<std::string> payload_to_sign_b64;
  std::optional<std::string> fido2_node;
  bool offer_enroll = false;
};

// A failure to get the key goes back to the caller, and most callers turn it into a refusal that
// says what could not be composed. Only compose_mint_offers swallows it.
Result<std::string> node_short_hex(const Home& home) {
  const protocol::Identity identity = KIV_TRY(trust::load_or_create_node_key(home));
  return std::string(identity.node_id().short_form());
}

// Subnet "ops", endpoint "desk" and node "ab12" give "ops:desk@ab12". Both ways of minting a seal
// use this one form, and for FIDO2 it is also part of the signed payload.
std::string minter_of(std::string_view subnet, std::string_view endpoint, std::string_view node) {
  return fmt::format("{}:{}@{}", subnet, endpoint, node);
}

// The result of the write is dropped on purpose: a requester that can no longer be reached must
// not keep a ceremony from ending.
void reply_seal_ceremony(const Conn& conn, std::string outcome, std::string detail,
                         std::optional<std::string> token) {
  std::ignore =
      conn->write(ipc::SealCeremonyReply{std::move(outcome), std::move(detail), std::move(token)});
}

// Before any ceremony exists: nothing is counted.
Result<> refuse_request(Client& client, std::string_view endpoint, std::string detail) {
  // Logged before the detail is moved into the reply. The caller gets success back, because the
  // refusal has already been answered in full by that reply.
  os::report("SEAL_CEREMONY_REFUSED: endpoint={} outcome={} — {}", endpoint, refused, detail);
  reply_seal_ceremony(client.conn(), refused, std::move(detail), std::nullopt);
  return {};
}

// Either a member's seed or an admin's seed is enough. A subnet that the store does not know gives
// false, just like one that is known but holds no seed.
bool seal_subnet_has_seeds(const Home& home, std::string_view subnet) {
  const trust::SubnetStore store = trust::SubnetStore::load(home);
  const trust::SubnetRecord* const record = store.find(subnet);
  return record && (record->seed_bytes() || record->admin_seed_bytes());
}

// Decides what the overlay may offer besides the code. The time passed in is pinned in the offer
// and also signed, so the payload can be rebuilt later byte for byte.
MintOffers compose_mint_offers(const Home& home, std::string_view endpoint, std::string_view subnet,
                               std::string_view content, std::uint64_t now_ms) {
  const auto node = node_short_hex(home);
  // Without a node name there is neither a minter to sign for nor an enrollment to look up. The
  // ceremony still opens, with the code as its only way in.
  if (!node) return {};
  if (!trust::EnrollStore::load(home).find(*node, subnet)) return {.offer_enroll = true};
  Fido2Offer offer{minter_of(subnet, endpoint, *node), now_ms};
  // Built from the offer's own minter, before the offer is moved out below. judge_proof composes
  // the payload again from the pinned offer and the stored content, so a change to the ingredients
  // here must be made there too.
  const std::string payload =
      trust::fido2_signing_payload(trust::content_hash_hex(content), offer.minter, now_ms);
  return {.fido2 = std::move(offer),
          .payload_to_sign_b64 = text::base64_encode(payload),
          .fido2_node = *node};
}

// Gives the refusal's text when no controller can show the overlay.
Result<void, std::string> open_overlay(Client& requester, Ceremonies& ceremonies,
                                       PendingCeremony ceremony,
                                       const std::optional<std::string>& destination,
                                       const MintOffers& offers) {
  Broker& broker = requester.broker();
  const std::string& endpoint = ceremony.endpoint;
  const SessionRef session = broker.sessions().session_for_endpoint(endpoint);
  if (!session) {
    return std::unexpected(fmt::format(
        "SEAL_NO_CEREMONY_SURFACE: no live session hosts '{0}' on this node, so there is no "
        "viewport to run the ceremony on. Have the operator attach (`kiv rc {0}`) and retry.",
        endpoint));
  }
  const std::optional<Seat> controller = session->log->controller();
  if (!controller) {
    return std::unexpected(fmt::format(
        "SEAL_NO_CEREMONY_SURFACE: '{0}' is live but no controller is attached — nobody's "
        "terminal can host the ceremony overlay. Have the operator attach (`kiv rc {0}`) and "
        "retry.",
        endpoint));
  }
  // Checked before the ceremony is entered in the table, so a client that cannot show the overlay
  // leaves nothing pending behind.
  if (!controller->seal_ceremony) {
    return std::unexpected(fmt::format(
        "SEAL_NO_CEREMONY_SURFACE: '{}' has an attached controller, but its rc client predates "
        "the seal ceremony (it did not declare the capability) — pushing the overlay would hang "
        "the mint on records that client cannot decode. Update kiv there, re-attach, and retry.",
        endpoint));
  }

  // The ceremony is tied to this one controller connection. push_result and
  // dispatch_seal_ceremony_code both compare against the id, so whoever takes control later can
  // neither see the result nor answer.
  ceremony.session_id = session->id;
  ceremony.controller_conn = controller->conn->id();
  ceremony.requester = requester.conn();
  ceremony.fido2_offer = offers.fido2;
  ipc::SealCeremonyOpenEvent event{
      .session_id = session->id,
      .content_b64 = text::base64_encode(ceremony.content),
      .subnet = ceremony.subnet,
      .destination = destination,
      .payload_to_sign_b64 = offers.payload_to_sign_b64,
      .fido2_node = offers.fido2_node,
      .offer_enroll = offers.offer_enroll,
  };
  const std::string subnet = ceremony.subnet;
  const std::uint64_t requester_conn = ceremony.requester_conn();
  const std::uint64_t controller_conn = ceremony.controller_conn;
  // The table entry has to exist before the event is queued: the controller answers by this id,
  // and an answer to an id that is not in the table is dropped as late.
  event.ceremony_id = ceremonies.open(std::move(ceremony));
  controller->outbox->enqueue_bounded(event);
  os::report(
      "SEAL_CEREMONY_OPEN: ceremony={} session={} endpoint={} subnet={} requester_conn={} "
      "controller_conn={}",
      event.ceremony_id, session->id, endpoint, subnet, requester_conn, controller_conn);
  return {};
}

// Only to the controller that the overlay opened with: one that took control later never sees
// another's ceremony.
void push_result(Broker& broker, Ceremonies& ceremonies, std::uint64_t id, std::string outcome,
                 std::string detail) {
  const auto ceremony = ceremonies.find(id);
  if (!ceremony) return;
  const auto session = broker.sessions().get(ceremony->session_id);
  if (!session) return;
  const std::optional<Seat> controller = (*session)->log->controller();
  if (!controller || controller->conn->id() != ceremony->controller_conn) return;
  // Leaves the ceremony in the table. That lets judge_code and refuse_proof report a failed try
  // through here and wait for the next answer, while end_ceremony goes on to remove the entry.
  controller->outbox->enqueue_bounded(ipc::SealCeremonyResultEvent{
      ceremony->session_id, id, std::move(outcome), std::move(detail)});
}

// The order matters. push_result finds the controller through the table entry, so taking the
// ceremony first would leave the overlay without its result. When the entry is already gone,
// nothing is pushed and nothing replied, because whoever took it has dealt with the requester.
void end_ceremony(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                  const MintOutcome& end) {
  push_result(broker, ceremonies, id, end.outcome, end.detail);
  const auto ceremony = ceremonies.take(id);
  if (!ceremony) return;
  os::report("SEAL_CEREMONY_END: ceremony={} session={} outcome={}", id, ceremony->session_id,
             end.outcome);
  reply_seal_ceremony(ceremony->requester, end.outcome, end.detail, end.token);
}

std::string store_failure(std::string_view store, const Error& error) {
  return fmt::format("the {} store could not be written ({})", store, error);
}

// Runs only after judge_code has passed the code; it does not check one itself. The ceremony stays
// in the table, and the caller hands the outcome to end_ceremony.
MintOutcome mint_totp_seal(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                           std::uint64_t now_ms) {
  // Looked up again because the ceremony may have been aborted while the code was being judged.
  // The "cancelled" outcome then goes no further, as end_ceremony finds no entry either.
  const auto ceremony = ceremonies.find(id);
  if (!ceremony) return {cancelled, "the ceremony ended before the mint could run.", {}};
  const Home& home = broker.home();
  const auto node = node_short_hex(home);
  if (!node) {
    return refusal(
        fmt::format("this node's identity key could not be read ({}) — the "
                    "fully-qualified minter cannot be composed; nothing was minted.",
                    node.error()));
  }
  const std::string minter = minter_of(ceremony->subnet, ceremony->endpoint, *node);
  // The result is nested. The outer error means that the store could not be updated; the inner one
  // means that mint_seal turned the request down. Both must be tested before the token is read.
  const auto minted = trust::SealStore::update(home, [&](trust::SealStore& store) {
    return trust::mint_seal(store, ceremony->content, minter, trust::ceremony_totp, now_ms);
  });
  if (!minted) return refusal(store_failure("seal", minted.error()) + " — nothing was minted.");
  if (!*minted) {
    return refusal(
        fmt::format("the mint refused: {} — nothing was persisted.", minted->error().text));
  }
  const std::string& token = (*minted)->token;
  os::report("SEAL_CEREMONY_MINTED: ceremony={} minter={} token={}", id, minter, token);
  return {admitted, fmt::format("seal {} minted by {}.", token, minter), token};
}

// A marker line followed by one "key: value" line for each field of the record as it was minted.
// It becomes the detail of both the reply and the controller's result.
std::string enrolled_detail(const trust::EnrollmentRecord& record) {
  return fmt::format(
      "SEAL_ENROLLED\npubkey_hex: {}\nnode: {}\nsubnet: {}\nenrolled_at: {}\nbackend_kind: {}",
      record.pubkey_hex, record.node, record.subnet, record.enrolled_at, record.backend_kind);
}

// Enrolls the key that was pinned when the ceremony opened, whose hash the overlay text carried. A
// key sent along with the answer plays no part here.
MintOutcome mint_enrollment(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                            std::uint64_t now_ms) {
  const auto ceremony = ceremonies.find(id);
  if (!ceremony) return {cancelled, "the ceremony ended before the enrollment could run.", {}};
  // judge_code calls this only for enrollment ceremonies; the test keeps the dereferences below
  // valid should another caller appear.
  if (!ceremony->enroll) return refusal("not an enrollment ceremony — nothing was enrolled.");
  const Home& home = broker.home();
  const auto node = node_short_hex(home);
  if (!node) {
    return refusal(
        fmt::format("this node's identity key could not be read ({}) — the "
                    "enrollment record's node half cannot be composed; nothing was "
                    "enrolled.",
                    node.error()));
  }
  // The node half comes from this node's own key and the time from the judging of the answer. The
  // request supplies only the key, the backend kind and the subnet.
  const trust::EnrollmentRecord wanted{.pubkey_hex = ceremony->enroll->pubkey_hex,
                                       .node = *node,
                                       .subnet = ceremony->subnet,
                                       .enrolled_at = now_ms,
                                       .backend_kind = ceremony->enroll->backend_kind};
  const auto minted = trust::EnrollStore::update(
      home, [&](trust::EnrollStore& store) { return trust::mint_enrollment(store, wanted); });
  if (!minted) {
    return refusal(store_failure("enrollment", minted.error()) + " — nothing was enrolled.");
  }
  if (!*minted) {
    const auto& why = minted->error();
    // dispatch_seal_enroll looks for an existing enrollment before it opens the overlay, but the
    // overlay may stay open for long and another record may arrive meanwhile. The store's own
    // verdict at mint time is therefore the one that counts, and it is given the same prefix as
    // the early refusal.
    return refusal(
        why.kind == trust::EnrollRefusal::already_enrolled
            ? fmt::format("SEAL_ENROLL_ALREADY_ENROLLED: {} — nothing was persisted.", why.text)
            : fmt::format("the enrollment refused: {} — nothing was persisted.", why.text));
  }
  os::report("SEAL_ENROLL_MINTED: ceremony={} node={} subnet={} backend={}", id, *node,
             ceremony->subnet, wanted.backend_kind);
  return {admitted, enrolled_detail(**minted), std::nullopt};
}

// Mints with the pinned minter and minted_at, not with the current time. The signature covers
// exactly those values, so a fresh timestamp would name a payload that the key never signed.
MintOutcome mint_fido2_seal(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                            std::string_view signature_hex) {
  const auto ceremony = ceremonies.find(id);
  if (!ceremony) return {cancelled, "the ceremony ended before the mint could run.", {}};
  if (!ceremony->fido2_offer) {
    return refusal("no FIDO2 offer is pinned on this ceremony — nothing was minted.");
  }
  const Fido2Offer& offer = *ceremony->fido2_offer;
  const auto minted = trust::SealStore::update(broker.home(), [&](trust::SealStore& store) {
    return trust::mint_seal_fido2(store, ceremony->content, offer.minter, offer.minted_at,
                                  signature_hex);
  });
  if (!minted) return refusal(store_failure("seal", minted.error()) + " — nothing was minted.");
  if (!*minted) {
    return refusal(
        fmt::format("the mint refused: {} — nothing was persisted.", minted->error().text));
  }
  const std::string& token = (*minted)->token;
  os::report("SEAL_CEREMONY_MINTED: ceremony={} minter={} token={} kind=fido2", id, offer.minter,
             token);
  return {admitted, fmt::format("seal {} minted by {} (fido2).", token, offer.minter), token};
}

// Both stores are held from load to save, the enrollments first, so that a peer's records that
// arrive meanwhile are neither lost nor half-seen.
class EnrollAndSeal {
 public:
  EnrollAndSeal(const Home& home, std::uint64_t id) : home_(home), id_(id) {}

  MintOutcome run(const PendingCeremony& ceremony, const trust::EnrollmentRecord& wanted,
                  const std::string& minter, std::uint64_t now_ms) {
    // Both locks are locals of run, so they are held until it returns. The write that undo makes
    // is therefore covered by them as well.
    const json::Store enroll_file = trust::EnrollStore::file(home_);
    const json::Store seal_file = trust::SealStore::file(home_);
    const auto enroll_lock = json::lock_store(enroll_file);
    const auto seal_lock = json::lock_store(seal_file);
    if (!enroll_lock || !seal_lock) {
      return none_done(
          store_failure("enrollment", enroll_lock ? seal_lock.error() : enroll_lock.error()));
    }
    auto enrollments = json::load_store<trust::EnrollStore>(enroll_file);
    if (!enrollments) return none_done(store_failure("enrollment", enrollments.error()));
    auto seals = json::load_store<trust::SealStore>(seal_file);
    if (!seals) return none_done(store_failure("seal", seals.error()));
    // A copy of the enrollments as loaded, taken before mint_enrollment changes them. undo writes
    // it back if the second save fails.
    const trust::EnrollStore before = *enrollments;

    // Both mints work on the copies in memory before either file is written. A refusal from one of
    // them thus leaves both stores on disk as they were and needs no undo.
    const auto enrolled = trust::mint_enrollment(*enrollments, wanted);
    if (!enrolled) {
      return none_done(enrolled.error().kind == trust::EnrollRefusal::already_enrolled
                           ? "SEAL_ENROLL_ALREADY_ENROLLED: " + enrolled.error().text
                           : "the enrollment refused: " + enrolled.error().text);
    }
    const auto sealed =
        trust::mint_seal(*seals, ceremony.content, minter, trust::ceremony_totp, now_ms);
    if (!sealed) return none_done("the mint refused: " + sealed.error().text);

    // The enrollment is saved first. If this save fails, the seal file has not been touched, so no
    // undo is attempted; only a failure of the second save has something to take back.
    if (const auto saved = json::save_store(enroll_file, *enrollments); !saved) {
      return none_done(store_failure("enrollment", saved.error()));
    }
    if (const auto saved = json::save_store(seal_file, *seals); !saved) {
      return undo(enroll_file, before, saved.error(), wanted);
    }
    os::report("SEAL_CEREMONY_MINTED: ceremony={} minter={} token={} kind=totp enrolled_e=1", id_,
               minter, sealed->token);
    return {admitted,
            fmt::format("seal {} minted by {}; authenticator enrolled for node {} x subnet '{}' "
                        "({}).",
                        sealed->token, minter, wanted.node, wanted.subnet, wanted.backend_kind),
            sealed->token};
  }

 private:
  static MintOutcome none_done(const std::string& why) {
    return refusal(why + " — nothing was enrolled and nothing was minted.");
  }

  // Reached only when the enrollment is saved and the seal is not. If the old enrollments go back,
  // the outcome reads as if nothing had happened. If that write fails too, the enrollment remains
  // without its seal, and both the log and the refusal say so, because a new try would then meet
  // an existing enrollment.
  MintOutcome undo(const json::Store& enroll_file, const trust::EnrollStore& before,
                   const Error& seal_error, const trust::EnrollmentRecord& wanted) const {
    const auto undone = json::save_store(enroll_file, before);
    if (undone) return none_done(store_failure("seal", seal_error));
    os::report(
        "SEAL_E_HALF_STATE: ceremony={} — the seal store failed ({}) and the enrollment undo also "
        "failed ({}); node {} x subnet '{}' holds an enrollment whose seal never minted.",
        id_, seal_error, undone.error(), wanted.node, wanted.subnet);
    return refusal(fmt::format(
        "the seal store could not be written ({}) and the enrollment could not be undone ({}) — "
        "no seal was minted, but node {} x subnet '{}' now holds the enrollment.",
        seal_error, undone.error(), wanted.node, wanted.subnet));
  }

  // A reference, so the object must not outlive the Home. mint_seal_enrolling uses it as a
  // temporary within a single statement.
  const Home& home_;
  const std::uint64_t id_;
};

// One passed code pays for both records: the key that came with the answer is enrolled, and the
// seal itself is minted as a TOTP seal. EnrollAndSeal sees to it that the two are stored together.
MintOutcome mint_seal_enrolling(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                                std::uint64_t now_ms, const std::string& pubkey_hex,
                                const std::string& backend_kind) {
  const auto ceremony = ceremonies.find(id);
  if (!ceremony) return {cancelled, "the ceremony ended before the mint could run.", {}};
  const auto node = node_short_hex(broker.home());
  if (!node) {
    return refusal(
        fmt::format("this node's identity key could not be read ({}) — nothing was "
                    "enrolled and nothing was minted.",
                    node.error()));
  }
  const trust::EnrollmentRecord wanted{.pubkey_hex = pubkey_hex,
                                       .node = *node,
                                       .subnet = ceremony->subnet,
                                       .enrolled_at = now_ms,
                                       .backend_kind = backend_kind};
  return EnrollAndSeal(broker.home(), id)
      .run(*ceremony, wanted, minter_of(ceremony->subnet, ceremony->endpoint, *node), now_ms);
}

// Tells only the controller. The ceremony stays open and the requester hears nothing yet, so the
// operator can still enter a code or cancel.
void refuse_proof(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                  const std::string& reason) {
  os::report("SEAL_FIDO2_PROOF_REFUSED: ceremony={} — {}", id, reason);
  push_result(broker, ceremonies, id, refused, "SEAL_FIDO2_PROOF_REFUSED: " + reason);
}

// Neither reads nor writes the code ledger.
void judge_proof(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                 const std::string& signature_hex) {
  const auto ceremony = ceremonies.find(id);
  if (!ceremony) return;
  // Enrollment ceremonies end here too: dispatch_seal_enroll opens them with empty offers, so a
  // signature cannot admit an enrollment and a code is needed.
  if (!ceremony->fido2_offer) {
    return refuse_proof(broker, ceremonies, id,
                        "no FIDO2 offer was made on this ceremony — enter the TOTP code instead.");
  }
  const auto node = node_short_hex(broker.home());
  if (!node) {
    return refuse_proof(broker, ceremonies, id,
                        fmt::format("this node's identity key could not be read ({}) — the "
                                    "enrollment to verify against cannot be named.",
                                    node.error()));
  }
  // Loaded afresh for each answer, so the signature is checked against the enrollment as it stands
  // now and not as it was when the overlay opened.
  const trust::EnrollStore enrollments = trust::EnrollStore::load(broker.home());
  const trust::EnrollmentRecord* const record = enrollments.find(*node, ceremony->subnet);
  if (!record) {
    return refuse_proof(broker, ceremonies, id,
                        fmt::format("no enrollment record for node {} x subnet '{}' — the offer "
                                    "has no key to verify against.",
                                    *node, ceremony->subnet));
  }
  const Fido2Offer& offer = *ceremony->fido2_offer;
  const std::string payload = trust::fido2_signing_payload(
      trust::content_hash_hex(ceremony->content), offer.minter, offer.minted_at);
  // The backend kind and the public key come from the enrollment record. The answer supplies
  // nothing but the signature.
  const auto verified = trust::verify_backend_signature(record->backend_kind, record->pubkey_hex,
                                                        payload, signature_hex);
  if (!verified) {
    return refuse_proof(broker, ceremonies, id,
                        verified.error().text + " — fall back to the TOTP code.");
  }
  // The mint is evaluated as an argument, hence before end_ceremony removes the entry. Taking the
  // ceremony out first would make the mint's own lookup fail.
  end_ceremony(broker, ceremonies, id, mint_fido2_seal(broker, ceremonies, id, signature_hex));
}

// Requires answer.code to be set, which the dispatcher has tested. Only a wrong code leaves the
// ceremony open; each other verdict, and a ledger that fails, ends it.
void judge_code(Broker& broker, Ceremonies& ceremonies, std::uint64_t id,
                const ipc::SealCeremonyCodeReq& answer) {
  const auto ceremony = ceremonies.find(id);
  if (!ceremony) return;
  const Home& home = broker.home();
  // Read once, before the code is judged, and passed to whichever mint follows, so a record bears
  // the time at which its answer came in for judging.
  const std::uint64_t now_ms = os::now_ms();
  const auto judged = broker::judge_subnet_code(home, trust::CodeGate::seal_ceremony,
                                                ceremony->subnet, *answer.code);
  if (!judged) {
    os::report(
        "SEAL_CEREMONY_LEDGER_UNWRITABLE: {} — refusing the ceremony rather than serving "
        "an unbounded guess surface",
        judged.error());
    return end_ceremony(broker, ceremonies, id,
                        refusal("the seal attempt ledger could not be written, and a limit that "
                                "cannot be recorded is not a limit — nothing was minted."));
  }
  const trust::AttemptClass* const verdict = &judged->verdict;
  switch (verdict->kind) {
    case Kind::fail:
      // The count belongs to the subnet's ledger and not to this ceremony, so the number shown may
      // include wrong codes entered in earlier ones.
      if (verdict->repeated)
        broker.alarms().seal_ceremony_brute_force(ceremony->subnet, verdict->failures);
      return push_result(
          broker, ceremonies, id, refused,
          fmt::format("wrong code ({} counted) — try again, or Esc to cancel.", verdict->failures));
    case Kind::wait:
    case Kind::uncounted:
      // Ends the ceremony instead of leaving the overlay waiting, so the requester has to ask
      // again. Milliseconds are rounded up to whole seconds: 1500 becomes 2 and 1 becomes 1, so a
      // wait that is not over never reads as 0s.
      return end_ceremony(
          broker, ceremonies, id,
          {throttled,
           fmt::format("the seal gate is shut after repeated wrong codes — retry in {}s. Nothing "
                       "was spent on this attempt.",
                       (verdict->retry_in_ms + 999) / 1000),
           std::nullopt});
    case Kind::pass: break;
  }
  // Tested before the key fields of the answer, so that an enrollment ceremony cannot turn into
  // the minting of a seal, whatever the answer carries.
  if (ceremony->enroll)
    return end_ceremony(broker, ceremonies, id, mint_enrollment(broker, ceremonies, id, now_ms));
  // Both fields are needed to enroll. An answer with only one of them falls through to the plain
  // seal.
  if (answer.enroll_pubkey_hex && answer.enroll_backend_kind) {
    return end_ceremony(
        broker, ceremonies, id,
        mint_seal_enrolling(broker, ceremonies, id, now_ms, *answer.enroll_pubkey_hex,
                            *answer.enroll_backend_kind));
  }
  end_ceremony(broker, ceremonies, id, mint_totp_seal(broker, ceremonies, id, now_ms));
}

// The checks run from cheap to costly, and success here means only that the overlay was queued.
// The requester's reply comes later, from end_ceremony or from an abort.
Result<> dispatch_seal_ceremony(Client& client, Ceremonies& ceremonies,
                                const ipc::SealCeremonyReq& request) {
  const auto decoded = text::base64_decode(request.content_b64);
  if (!decoded) return fail("bad seal-ceremony content base64: {}", decoded.error());
  const std::string& content = *decoded;
  const Home& home = client.broker().home();
  if (content.empty()) {
    return refuse_request(client, request.endpoint,
                          "refusing to seal empty content — a seal over nothing proves nothing.");
  }
  if (!text::is_valid_utf8(content)) {
    return refuse_request(
        client, request.endpoint,
        "SEAL_CEREMONY_CONTENT_NOT_UTF8: ceremony content must be valid UTF-8 — the overlay shows "
        "the human exactly what they seal, and bytes it cannot display verbatim are bytes nobody "
        "can consent to.");
  }
  // Comes after the UTF-8 check, so the count is taken over well-formed text.
  if (const std::size_t length = text::count_scalars(content); length > content_cap) {
    return refuse_request(
        client, request.endpoint,
        fmt::format("SEAL_CEREMONY_CONTENT_TOO_LONG: {} characters exceed the ceremony's "
                    "{}-character cap — seal a shorter statement (the content is refused whole, "
                    "never truncated).",
                    length, content_cap));
  }
  if (!seal_subnet_has_seeds(home, request.subnet)) {
    return refuse_request(client, request.endpoint,
                          fmt::format("this node holds no key material for subnet '{}' — the "
                                      "seal's binding subnet must be one this node is a member of.",
                                      request.subnet));
  }
  // Composed before the overlay opens, so that the event and the pending ceremony carry the same
  // minter and time.
  const MintOffers offers =
      compose_mint_offers(home, request.endpoint, request.subnet, content, os::now_ms());
  PendingCeremony ceremony{
      .endpoint = request.endpoint, .subnet = request.subnet, .content = content};
  if (auto opened =
          open_overlay(client, ceremonies, std::move(ceremony), request.destination, offers);
      !opened) {
    return refuse_request(client, request.endpoint, std::move(opened).error());
  }
  return {};
}

Result<> dispatch_seal_enroll(Client& client, Ceremonies& ceremonies,
                              const ipc::SealEnrollReq& request) {
  const Home& home = client.broker().home();
  if (!seal_subnet_has_seeds(home, request.subnet)) {
    return refuse_request(client, request.endpoint,
                          fmt::format("this node holds no key material for subnet '{}' — the "
                                      "enrollment's binding subnet must be one this node is a "
                                      "member of.",
                                      request.subnet));
  }
  const auto node = node_short_hex(home);
  if (!node) {
    return refuse_request(client, request.endpoint,
                          fmt::format("this node's identity key could not be read ({}) — the "
                                      "enrollment record's node half cannot be composed; nothing "
                                      "was enrolled.",
                                      node.error()));
  }
  if (const auto* held = trust::EnrollStore::load(home).find(*node, request.subnet)) {
    return refuse_request(
        client, request.endpoint,
        fmt::format("SEAL_ENROLL_ALREADY_ENROLLED: node {} x subnet '{}' already holds pubkey {} "
                    "({}); records are immutable in v1 — re-enrollment or revocation needs an "
                    "operator ruling.",
                    *node, request.subnet, held->pubkey_hex, held->backend_kind));
  }
  // This text fills the content field, which the overlay shows. The key appears as a hash of its
  // hex string, not of the raw key bytes, so anyone who compares it must hash the same spelling.
  std::string content = fmt::format(
      "ENROLL AUTHENTICATOR — not a seal: admitting this ceremony enrolls a "
      "platform-authenticator public key into subnet security material.\nnode: {}\nsubnet: "
      "{}\nbackend: {}\npubkey-sha256: {}\nA member-or-admin code of '{}' admits this "
      "enrollment; Esc cancels.",
      *node, request.subnet, request.backend_kind, trust::content_hash_hex(request.pubkey_hex),
      request.subnet);
  PendingCeremony ceremony{.endpoint = request.endpoint,
                           .subnet = request.subnet,
                           .content = std::move(content),
                           .enroll = EnrollPurpose{request.pubkey_hex, request.backend_kind}};
  // The empty offers leave out both the signature and the extra enrollment, so the overlay can be
  // answered only with a code or a cancel.
  if (auto opened = open_overlay(client, ceremonies, std::move(ceremony), std::nullopt, {});
      !opened) {
    return refuse_request(client, request.endpoint, std::move(opened).error());
  }
  return {};
}

Result<> dispatch_seal_ceremony_code(Client& client, Ceremonies& ceremonies,
                                     const ipc::SealCeremonyCodeReq& answer) {
  Broker& broker = client.broker();
  const std::uint64_t id = answer.ceremony_id;
  const auto ceremony = ceremonies.find(id);
  // An ordinary race and not an error: the ceremony may have ended while the answer was on its
  // way. No attempt is counted, because the code is never judged.
  if (!ceremony) {
    os::report("SEAL_CEREMONY_CODE_LATE: ceremony={} conn={} — no pending ceremony", id,
               client.conn()->id());
    return {};
  }
  // An answer from another connection is an error for that sender alone. The ceremony stays open
  // for its own controller, and the code is not counted.
  if (ceremony->controller_conn != client.conn()->id()) {
    return fail(
        "seal-ceremony-code for ceremony {} is honored only from the controller conn that "
        "hosts its overlay",
        id);
  }
  // A signature takes precedence: if a code comes with it, the code is neither judged nor counted.
  // An answer with neither is the operator's cancel.
  if (answer.signature_hex) {
    judge_proof(broker, ceremonies, id, *answer.signature_hex);
  } else if (answer.code) {
    judge_code(broker, ceremonies, id, answer);
  } else {
    end_ceremony(broker, ceremonies, id,
                 {cancelled,
                  "the operator cancelled the seal ceremony at the overlay — nothing was minted, "
                  "and no attempt was counted.",
                  std::nullopt});
  }
  return {};
}

}  // namespace

// The id is drawn from the atomic counter before the lock is taken, so ids stay distinct between
// threads. They start at 1 and are not used again when a ceremony ends.
std::uint64_t Ceremonies::open(PendingCeremony ceremony) {
  const std::uint64_t id = next_id_++;
  const std::lock_guard lock(mutex_);
  pending_.insert_or_assign(id, std::move(ceremony));
  return id;
}

// Returns a copy, so callers can load stores and mint without holding the lock. Changes to the
// copy do not reach the table, and the entry may be gone by the time the copy is used.
std::optional<PendingCeremony> Ceremonies::find(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  const auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  return found->second;
}

// Finding and removing happen under one lock, so of two threads that end the same ceremony just
// one gets it. That one sends the reply.
std::optional<PendingCeremony> Ceremonies::take(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  auto taken = pending_.extract(id);
  if (!taken) return std::nullopt;
  return std::move(taken.mapped());
}

// Returns ids instead of entries, and releases the lock before the caller acts on them. The caller
// goes on to find and take, which lock the same non-recursive mutex.
std::vector<std::uint64_t> Ceremonies::involving(std::uint64_t conn_id) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, ceremony] : pending_) {
    if (ceremony.requester_conn() == conn_id || ceremony.controller_conn == conn_id) {
      ids.push_back(id);
    }
  }
  return ids;
}

namespace {

// Ends, as cancelled, each ceremony in which the connection takes part.
void abort_ceremonies_for_conn(Broker& broker, Ceremonies& ceremonies, std::uint64_t conn_id) {
  for (const std::uint64_t id : ceremonies.involving(conn_id)) {
    // Pushed while the entry is still in the table, as push_result reads the session and the
    // controller from it.
    push_result(broker, ceremonies, id, cancelled,
                "the seal ceremony was aborted — a participant disconnected.");
    const auto ceremony = ceremonies.take(id);
    if (!ceremony) continue;
    os::report("SEAL_CEREMONY_ABORTED: ceremony={} session={} conn={}", id, ceremony->session_id,
               conn_id);
    // A requester that is itself the one leaving gets no reply. This also holds when one
    // connection both asked and hosted the overlay.
    if (ceremony->requester_conn() != conn_id) {
      reply_seal_ceremony(ceremony->requester, cancelled,
                          "the controller detached mid-ceremony — nothing was minted, nothing was "
                          "spent. Have the operator re-attach and retry.",
                          std::nullopt);
    }
  }
}

}  // namespace

void add_seal_kinds(broker::KindTable& kinds) {
  // The handlers share ownership of the table, so it lives as long as the last of them and needs
  // no other owner.
  const auto ceremonies = std::make_shared<Ceremonies>();
  kinds.on<ipc::SealCeremonyReq>([ceremonies](Client& client, const ipc::SealCeremonyReq& request) {
    return dispatch_seal_ceremony(client, *ceremonies, request);
  });
  kinds.on<ipc::SealEnrollReq>([ceremonies](Client& client, const ipc::SealEnrollReq& request) {
    return dispatch_seal_enroll(client, *ceremonies, request);
  });
  kinds.on<ipc::SealCeremonyCodeReq>(
      [ceremonies](Client& client, const ipc::SealCeremonyCodeReq& answer) {
        return dispatch_seal_ceremony_code(client, *ceremonies, answer);
      });
  // Registered for both events. If a connection unsubscribes and then closes, the second run finds
  // only what was opened in between, since the first has taken the rest out.
  const auto abort = [ceremonies](Client& client) {
    abort_ceremonies_for_conn(client.broker(), *ceremonies, client.conn()->id());
  };
  kinds.on_unsubscribe(abort);
  kinds.on_close(abort);
}

}  // namespace kiv::seals
