// Presents an invite code to the node that minted it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"

namespace kiv::peer {

struct RedeemRecord {
  std::string kind = "redeem";
  std::string id;    // A repeat under the same id is granted again.
  std::string code;  // The code's secret, never its sealed text.
  std::string redeemer;
  std::optional<std::string> redeemer_node_claimed;
  bool as_user = false;
};

namespace redeem_outcome {
inline constexpr char redeemed[] = "redeemed";
inline constexpr char refused[] = "refused";
}  // namespace redeem_outcome

// A refusal carries nothing but its outcome. A reply that is neither that nor a grant is malformed.
struct RedeemReply {
  std::string outcome;
  std::optional<std::string> target;
  std::vector<std::string> granted;  // Surfaces.
  bool admit_node = false;           // The grant is to the redeemer's whole node.
  bool reverse_opened = false;       // Reserved.
  bool reverse_requested = false;    // The target asks to reach the redeemer in turn.

  bool is_refusal() const { return outcome == redeem_outcome::refused; }
  bool is_grant() const { return outcome == redeem_outcome::redeemed && target; }
};

const json::Shape<RedeemRecord>& shape_of(json::For<RedeemRecord>);
const json::Shape<RedeemReply>& shape_of(json::For<RedeemReply>);

}  // namespace kiv::peer
