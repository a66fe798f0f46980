/*
 * Asks the node that owns an endpoint to apply a rest event to it, and sorts what happens into one
 * outcome. The target is resolved to an owner, the request goes out over a new link for each try,
 * and the peer's reply or the failure becomes a kind with its text.
 */
#include "service/remote/wan_rest.h"

#include <optional>
#include <utility>

#include "service/remote/dial.h"
#include "service/remote/requesters.h"
#include "service/remote/resolve.h"

namespace kiv::remote {
namespace {

using Kind = WanRestOutcome::Kind;
using Reply = peer::RestRecord::Reply;

Kind kind_of(Miss miss) {
  if (miss == Miss::ambiguous) return Kind::ambiguous;
  // Any miss that is neither ambiguous nor failed ends as no_route.
  return miss == Miss::failed ? Kind::failed : Kind::no_route;
}

Kind kind_of(const Reply& reply) {
  if (reply.outcome == peer::rest_outcome::edge) return Kind::edge;
  // A word that is neither edge nor no_edge counts as a failure at the peer, so an unfamiliar
  // answer is not taken for success.
  return reply.outcome == peer::rest_outcome::no_edge ? Kind::no_edge : Kind::failed_at;
}

Result<std::optional<Reply>> send_event(const Home& home, const Owner& owner,
                                        std::string_view event) {
  peer::RestRecord::Request request{.endpoint = owner.id.str(), .event = std::string(event)};
  // Each try reaches the node afresh, and takes a new id with the dial. The peer knows a repeat by
  // the first.
  std::optional<PeerLink> link;
  // This sets link, which attempt dereferences, so a number has to be drawn before the request is
  // made.
  const auto next_number = [&]() -> Result<std::uint64_t> {
    link = KIV_TRY(reach_node(home, owner.instance.node, {.mint_op = true}));
    const OpId op = KIV_TRY(op_id_of(home, *link));
    if (request.op_id.empty()) request.op_id = op.text;
    return op.number;
  };
  const auto attempt = [&](std::uint64_t number) -> Result<std::optional<Reply>> {
    return request_rest(link->broker, link->dialed.conn_id, request, {number, ipc::Minter::cli});
  };
  return ipc::with_tracing_retry(next_number, attempt);
}

}  // namespace

WanRestOutcome wan_rest(const Home& home, std::string_view target, std::string_view event) {
  const OwnerResult owner = resolve_owner(home, target);
  if (!owner) return {kind_of(owner.error().kind), owner.error().text};
  const auto sent = send_event(home, *owner, event);
  if (!sent) return {Kind::failed, sent.error().text};

  const std::string& node = owner->instance.node.str();
  const std::optional<Reply>& reply = *sent;
  // An empty reply is not an error: the owner is known, so its node is still reported.
  if (!reply) return {.kind = Kind::no_reply, .node = node};
  return {kind_of(*reply), reply->detail, node};
}

}  // namespace kiv::remote
