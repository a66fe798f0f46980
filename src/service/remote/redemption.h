// Redeeming an invite code that this node minted, whether it is presented here or by a peer. The
// knock store is locked first and then the access store, from load to save, so that one code is
// spent once however many present it at the same moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/home/home.h"
#include "core/mail/monic_store.h"
#include "core/trust/knock_store.h"

namespace kiv::remote {

struct RedeemRequest {
  std::string code;
  trust::Redeemer redeemer;
  std::uint64_t now_ms = 0;
  std::string rec_id;  // Of a peer's record, so that its repeat gets the same answer; else empty.
  // The presenter opens its own side to the code's target once the redemption is proven.
  bool opens_own_side = false;
};

struct RedeemResult {
  enum class Kind {
    redeemed,
    knock_unsaved,  // Redeemed and granted, but the code may still read as unspent.
    refused,        // The claim; it counts as an arrival all the same.
    knock_degraded,
    access_degraded,
    access_refused,
    access_unsaved,
    raced,
    own_code,  // Presented by its own target on the node that minted it, and left unspent.
  };

  Kind kind = Kind::refused;
  std::string text;  // Of a failure.
  trust::ClaimRefusal refusal = trust::ClaimRefusal::unknown;
  // When refused, the exchange that spent the code, if this very request did so before.
  std::optional<trust::ConsumedExchange> echo;
  trust::KnockCode code;                       // Once it is claimed, or echoed.
  std::vector<trust::ReverseGrant> opened;     // Written and saved.
  std::vector<trust::ReverseGrant> requested;  // The target asks to be let in by the redeemer.

  bool granted() const { return kind == Kind::redeemed || kind == Kind::knock_unsaved; }
};

RedeemResult redeem_code(const Home& home, const RedeemRequest& request);

// What a refused claim says to the one who presented it.
std::string_view refusal_reason(trust::ClaimRefusal refusal);

// The note about `subject` that the owner is to hold, unless it holds one already.
Result<mail::Imparted> impart_note(const Home& home, const EndpointId& owner,
                                   std::string_view subject, std::string_view text,
                                   std::uint64_t now_ms);

}  // namespace kiv::remote
