/*
 * Gives a knock its lifetime, its routed copy and its approved state, words the outcome of an
 * approval, and defines the JSON form of these types. The methods change only values in memory;
 * whoever holds the knock store has to save it. ApproveOutcome derives its kind from its two lists
 * each time, so the kind cannot drift from what was granted.
 */
#include "core/trust/knock.h"

#include <algorithm>
#include <utility>

#include "base/json/shape.h"
#include "base/text/split.h"

namespace kiv::trust {

Knock Knock::stamped(Knock knock, std::uint64_t now_ms) {
  knock.created_ms = now_ms;
  // The lifetime is cut to what is left below UINT64_MAX, so the sum cannot wrap into the past. A
  // knock made at 1'000 expires at 86'401'000; one made 5 ms before the maximum expires at the
  // maximum.
  knock.expires_ms = now_ms + std::min(knock_ttl_ms, UINT64_MAX - now_ms);
  return knock;
}

Knock Knock::redeem_reply_carried(Knock knock, std::uint64_t now_ms) {
  knock.provenance = KnockProvenance::redeem_mutual_request;
  return stamped(std::move(knock), now_ms);
}

Knock Knock::routed_to(std::string_view node) const {
  // The id, times and state are carried over, so the copy expires when the knock itself does.
  Knock copy = *this;
  copy.outbound = true;
  copy.target_node = node;
  return copy;
}

void Knock::approve() {
  state = KnockState::approved;
  // This follows `mutual` alone, not opens_own_side(), so a mutual knock from a bare terminal is
  // also recorded as answered mutually.
  answered = mutual ? Directionality::mutual : Directionality::one_way;
}

ApproveOutcome::Kind ApproveOutcome::classify() const {
  // What was granted decides first: with both lists empty the outcome is still not_approved.
  if (granted.empty()) return Kind::not_approved;
  return pending.empty() ? Kind::approved : Kind::partially_approved;
}

std::string ApproveOutcome::render() const {
  const std::string given = text::join(granted, ", ");
  const std::string left = text::join(pending, ", ");
  // Every kind returns from the switch. A new kind needs a case here, because running on to
  // std::unreachable is undefined behaviour. With MSG granted and WEB pending, the text reads
  // "PARTIALLY approved — granted MSG; WEB still pending", followed by who can answer.
  switch (classify()) {
    case Kind::approved: return "approved — granted " + given;
    case Kind::partially_approved:
      return fmt::format(
          "PARTIALLY approved — granted {}; {} still pending, which only {} can answer", given,
          left, authority);
    case Kind::not_approved:
      return fmt::format("not approved — {} stays pending, which only {} can answer", left,
                         authority);
  }
  std::unreachable();
}

const json::Names<KnockState>& shape_of(json::For<KnockState>) {
  using enum KnockState;
  // These strings are the JSON form, so changing one changes how knocks already stored are read.
  static const json::Names<KnockState> names{
      {pending, "pending"}, {approved, "approved"}, {denied, "denied"}, {expired, "expired"}};
  return names;
}

const json::Names<TargetTier>& shape_of(json::For<TargetTier>) {
  using enum TargetTier;
  static const json::Names<TargetTier> names{{endpoint, "endpoint"}, {node, "node"}};
  return names;
}

const json::Names<Directionality>& shape_of(json::For<Directionality>) {
  using enum Directionality;
  static const json::Names<Directionality> names{{one_way, "one-way"}, {mutual, "mutual"}};
  return names;
}

const json::Names<KnockProvenance>& shape_of(json::For<KnockProvenance>) {
  using enum KnockProvenance;
  static const json::Names<KnockProvenance> names{{handshake_stamped, "handshake-stamped"},
                                                  {redeem_mutual_request, "redeem-mutual-request"}};
  return names;
}

const json::Shape<Knock>& shape_of(json::For<Knock>) {
  static const json::Shape<Knock> shape{
      json::required("id", &Knock::id),
      json::required("knocker", &Knock::knocker),
      json::required("knocker_node", &Knock::knocker_node),
      json::required("target", &Knock::target),
      json::required("tier", &Knock::tier),
      json::omittable("surfaces", &Knock::surfaces),
      json::omittable("mutual", &Knock::mutual),
      json::omittable("outbound", &Knock::outbound),
      json::optional("target_node", &Knock::target_node),
      json::optional("receipt_ms", &Knock::receipt_ms),
      json::omittable("as_user", &Knock::as_user),
      json::required("created_ms", &Knock::created_ms),
      json::required("expires_ms", &Knock::expires_ms),
      json::required("state", &Knock::state),
      json::optional("answered", &Knock::answered),
      json::defaulted("provenance", &Knock::provenance),
  };
  return shape;
}

}  // namespace kiv::trust
