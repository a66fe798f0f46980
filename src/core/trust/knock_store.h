// All that a node keeps about knocks and invite codes: identity/trust/knocks.json, which only its
// owner may read. Whoever changes both this and the access store locks this one first.
//
// A pointer into the store lasts until the list that it points into is changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/store.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/knock.h"
#include "core/trust/knock_code.h"
#include "core/trust/pre_auth.h"

namespace kiv::trust {

// How many knocks and codes together one node may present in an hour.
inline constexpr std::size_t arrival_limit = 10;

struct ArrivalRow {
  std::string node;
  std::uint64_t ts_ms = 0;
};

// The right to consume a code.
struct CodeClaim {
  std::string code;
  std::string redeemer;
};

enum class ClaimRefusal { unknown, expired, consumed, rate_limited };

// A redemption that was carried out. If the same request comes again, it gets the same answer.
struct ConsumedExchange {
  std::string code;
  std::string rec_id;
  std::string redeemer;
  std::string origin_node;
  bool reverse_requested = false;
};

// The owner is now to let the subject in.
struct ReverseGrant {
  std::string owner;
  std::string subject;
  Surfaces surfaces;

  bool operator==(const ReverseGrant&) const = default;
};

// What a redemption leaves to do: make the grant or, by `side`, ask for it.
struct ReverseDue {
  PreAuthSide side = PreAuthSide::opens_own_side;
  ReverseGrant grant;

  bool operator==(const ReverseDue&) const = default;
};

// The allowance on the owner's list that lets the subject's endpoint in, or the whole machine
// when the subject is a node (the target of a node's own invite code).
RuleMutation reverse_mutation(const ReverseGrant& grant, Provenance provenance,
                              TargetTier subject_tier = TargetTier::endpoint);

struct NothingArmed {};
struct PreAuthDropped {};
using ReceiptEffect = std::variant<NothingArmed, PreAuthDropped, ReverseGrant>;

struct KnockStore {
  std::vector<Knock> knocks;
  std::vector<KnockCode> codes;
  std::vector<ArrivalRow> arrivals;
  std::vector<MutualPreAuth> pre_auths;
  std::vector<ConsumedExchange> consumed_exchanges;

  static Path path(const Home& home);
  // An absent file is an empty store. Fails with "knock inbox at <path> could not be read (…".
  static Result<KnockStore> load_checked(const Home& home);
  // For views: an unreadable store shows as empty.
  static KnockStore load(const Home& home);
  // The one way to change it. Waits for other writers, then loads as `load_checked` does.
  static Result<json::Locked<KnockStore>> lock(const Home& home);

  // Knocks.

  // True when it took the place of a pending knock between the same two in the same direction.
  bool upsert(Knock knock);
  // Marks the pending knocks whose time is up. Nothing else does.
  void expire_knocks(std::uint64_t now_ms);
  // The knock, if it waits for an answer here and still may get one.
  Knock* answerable(std::string_view id, std::uint64_t now_ms);
  // Our copy of the knock, if it went to the endpoint and the node that now answer.
  const Knock* answered_outbound(std::string_view id, std::string_view target,
                                 std::string_view node) const;
  bool record_receipt(std::string_view id, std::uint64_t now_ms);

  // Arrivals and codes.

  // Counts an arrival from the node, unless it has reached the limit.
  bool admit_arrival(std::string_view node, std::uint64_t now_ms);
  const KnockCode* find_code(std::string_view code) const;
  // Counts an arrival and changes nothing else: save after a refusal too, or guessing is free.
  // Consume the claim once the access rules are saved, so that a failure leaves the code unspent.
  Result<CodeClaim, ClaimRefusal> claim_code(std::string_view code, const Redeemer& redeemer,
                                             std::uint64_t now_ms);
  // False when the code was spent already.
  bool consume_claim(const CodeClaim& claim);
  void record_consumed_exchange(ConsumedExchange exchange);
  const ConsumedExchange* consumed_by_same_exchange(std::string_view code, std::string_view rec_id,
                                                    const Redeemer& redeemer) const;

  // Pre-authorisations. One is armed until it is consumed, and then stays in the list.

  // Replaces one that its owner has armed on the same key.
  void arm_mutual(MutualPreAuth pre_auth);
  const MutualPreAuth* armed_mutual(PreAuthKey kind, std::string_view key_id) const;
  // The first consumes one and the second removes all; false when none is armed.
  bool consume_mutual(PreAuthKey kind, std::string_view key_id);
  bool disarm_mutual(PreAuthKey kind, std::string_view key_id);
  // An approval of our knock consumes what was armed for that answerer, and a denial removes it.
  ReceiptEffect apply_answer_receipt(std::string_view id, std::string_view answerer,
                                     std::string_view answerer_node, bool approved);
  // Consumes all that are armed on the code, filling in the subject and surfaces they left open.
  std::vector<ReverseDue> consume_redeemed(std::string_view code, std::string_view fallback_subject,
                                           const Surfaces& default_surfaces);
};

const json::Shape<ArrivalRow>& shape_of(json::For<ArrivalRow>);
const json::Shape<ConsumedExchange>& shape_of(json::For<ConsumedExchange>);
const json::Shape<KnockStore>& shape_of(json::For<KnockStore>);

}  // namespace kiv::trust
