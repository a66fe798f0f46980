// A knock asks to be let in to an endpoint; whoever answers for that endpoint approves or denies
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "core/trust/surface.h"

namespace kiv::trust {

// How long a knock waits for its answer, and a code for its redeemer.
inline constexpr std::uint64_t knock_ttl_ms = 86'400'000;

// All but `pending` are final.
enum class KnockState { pending, approved, denied, expired };
// Whether it concerns one endpoint or the whole node.
enum class TargetTier { endpoint, node };
enum class Directionality { one_way, mutual };
enum class KnockProvenance {
  handshake_stamped,
  redeem_mutual_request,  // The reply to a redemption asked for reach in return.
};

struct Knock {
  std::string id;
  std::string knocker;  // An endpoint id or, with `as_user`, the node's key.
  std::string knocker_node;
  std::string target;
  TargetTier tier = TargetTier::endpoint;
  Surfaces surfaces;
  bool mutual = false;    // The knocker has pre-authorised the reverse direction.
  bool outbound = false;  // Our copy of a knock that went to `target_node`.
  std::optional<std::string> target_node;
  std::optional<std::uint64_t> receipt_ms;  // When the answer reached the knocker.
  bool as_user = false;                     // It came from a bare terminal.
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;
  KnockState state = KnockState::pending;
  std::optional<Directionality> answered;
  KnockProvenance provenance = KnockProvenance::handshake_stamped;

  // Starts its time: `Knock::stamped({.id = id, .knocker = …}, now_ms)`.
  static Knock stamped(Knock knock, std::uint64_t now_ms);
  // The same for the reverse request that the reply to a redemption carries.
  static Knock redeem_reply_carried(Knock knock, std::uint64_t now_ms);

  // Approved, it opens the knocker's side to the target too. The humans at a bare terminal hold
  // no endpoint that the target could be let in to.
  bool opens_own_side() const { return mutual && !as_user; }

  // The copy that we keep of it when it is sent to that node.
  Knock routed_to(std::string_view node) const;

  void approve();
};

// What came of approving a knock.
struct ApproveOutcome {
  enum class Kind { approved, partially_approved, not_approved };

  Surfaces granted;
  Surfaces pending;
  std::string authority;  // Who alone can answer what stays pending.

  Kind classify() const;
  std::string render() const;
};

const json::Names<KnockState>& shape_of(json::For<KnockState>);
const json::Names<TargetTier>& shape_of(json::For<TargetTier>);
const json::Names<Directionality>& shape_of(json::For<Directionality>);
const json::Names<KnockProvenance>& shape_of(json::For<KnockProvenance>);
const json::Shape<Knock>& shape_of(json::For<Knock>);

}  // namespace kiv::trust
