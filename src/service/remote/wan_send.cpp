#include "service/remote/wan_send.h"

#include <utility>

#include "core/peer/node_labels.h"
#include "core/peer/node_names.h"
#include "core/trust/contacts.h"
#include "core/trust/gate.h"
#include "service/remote/dial.h"
#include "service/remote/evidence.h"
#include "service/remote/requesters.h"
#include "service/remote/resolve.h"

namespace kiv::remote {
namespace {

using Kind = WanSendOutcome::Kind;
using NodeResult = Result<std::string, ErrorOf<Kind>>;

// A message for "bob@laptop" must not go to a bob who once wrote from another machine.
std::vector<Evidence> evidence_for(const Home& home, const protocol::Address& target) {
  std::vector<Evidence> all = raw_evidence(home, os::now_ms());
  if (!target.node) return all;
  std::erase_if(all, [&](const Evidence& row) {
    return row.id != target.id.str() || !row.node ||
           !peer::node_qualifier_names(*row.node, peer::resolve_node_label(home, *row.node),
                                       *target.node);
  });
  return all;
}

NodeResult unlisted_owner(const Home& home, const protocol::Address& target) {
  if (peer::Exclusions::load(home).anywhere(target.id)) return fail(Kind::excluded, "");
  auto node = route_node_for(target.id, evidence_for(home, target));
  if (!node || trust::local_node_hex(home) == *node) return fail(Kind::no_route, "");
  return *std::move(node);
}

NodeResult find_owner(const Home& home, const protocol::Address& target) {
  const OwnerResult owner = resolve_owner(home, target);
  if (owner) return owner->instance.node.str();
  switch (owner.error().kind) {
    case Miss::not_found: return unlisted_owner(home, target);
    case Miss::local: return fail(Kind::no_route, "");
    case Miss::ambiguous: return fail(Kind::ambiguous, "{}", owner.error());
    case Miss::failed: return fail(Kind::failed, "{}", owner.error());
  }
  std::unreachable();
}

Result<Answer<peer::WanReply>> send_to(const Home& home, std::string_view node,
                                       peer::WanMessage& message) {
  message.op_id = KIV_TRY(issue_op_id(home)).text;
  PeerLink link = KIV_TRY(reach_node(home, node));
  return request_wan(home, link.brain, link.dialed, message);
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
