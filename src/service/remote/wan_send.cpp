#include "service/remote/wan_send.h"

#include <utility>

#include "core/trust/contacts.h"
#include "service/remote/dial.h"
#include "service/remote/requesters.h"
#include "service/remote/resolve.h"

namespace kiv::remote {
namespace {

using Kind = WanSendOutcome::Kind;
using NodeResult = Result<std::string, ErrorOf<Kind>>;

NodeResult find_owner(const Home& home, const protocol::Address& target) {
  const auto node = route_owner(home, target);
  if (node) return *node;
  switch (node.error().kind) {
    // The sender delivers to this node's own endpoints itself.
    case NoRoute::local: return fail(Kind::no_route, "");
    case NoRoute::unknown: return fail(Kind::unknown, "");
    case NoRoute::ambiguous: return fail(Kind::ambiguous, "{}", node.error().text);
    case NoRoute::excluded: return fail(Kind::excluded, "");
    case NoRoute::failed: return fail(Kind::failed, "{}", node.error().text);
  }
  std::unreachable();
}

Result<Answer<peer::WanReply>> send_to(const Home& home, std::string_view node,
                                       peer::WanMessage& message) {
  PeerLink link = KIV_TRY(reach_node(home, node, {.mint_op = true, .open_stream = true}));
  message.op_id = KIV_TRY(op_id_of(home, link)).text;
  return request_wan(home, link.broker, link.dialed, message);
}

Kind why_not_sent(const Answer<peer::WanReply>& answer) {
  if (answer.peer_silent) return Kind::peer_silent;
  const std::string word = answer.reply.value_or(peer::WanReply{}).outcome;
  if (word == peer::wan_outcome::refused) return Kind::refused;
  return word == peer::wan_outcome::no_perch ? Kind::no_perch : Kind::unconfirmed;
}

}  // namespace

WanSendOutcome wan_send(const Home& home, const protocol::Address& target,
                        peer::WanMessage message) {
  const NodeResult node = find_owner(home, target);
  if (!node) return {node.error().kind, node.error().text};

  message.target = target.id.str();
  const auto answer = send_to(home, *node, message);
  if (!answer) return {Kind::failed, answer.error().text};
  if (!answer->reply || !is_accepted(*answer->reply)) {
    return {.kind = why_not_sent(*answer), .node = *node};
  }
  trust::note_contact(home, trust::ContactDirection::outbound, target.id, *node, os::now_ms());
  return {Kind::sent, answer->reply->outcome, *node};
}

}  // namespace kiv::remote
