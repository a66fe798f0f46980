#include "service/remote/wan_fork.h"

#include <utility>

#include "service/remote/dial.h"
#include "service/remote/requesters.h"
#include "service/remote/resolve.h"

namespace kiv::remote {
namespace {

using Kind = ForkSendOutcome::Kind;

Kind kind_of(Miss miss) {
  switch (miss) {
    case Miss::not_found: return Kind::not_found;
    case Miss::local: return Kind::local;
    case Miss::ambiguous: return Kind::ambiguous;
    case Miss::failed: return Kind::failed;
  }
  std::unreachable();
}

Result<Answer<peer::ForkReply>> send_fork(const Home& home, const Owner& owner,
                                          const ForkRequest& request) {
  PeerLink link = KIV_TRY(reach_node(home, owner.instance.node));
  return request_fork(link.broker, link.dialed.conn_id,
                      {.op_id = fmt::format("fork-{}", os::now_ms()),
                       .source = owner.id.str(),
                       .new_id = std::string(request.new_id),
                       .subnet = std::string(request.subnet)});
}

ForkSendOutcome classify_fork_reply(const Answer<peer::ForkReply>& answer,
                                    const std::string& node) {
  const auto& reply = answer.reply;
  if (!reply)
    return {.kind = answer.peer_silent ? Kind::peer_silent : Kind::no_reply, .node = node};
  if (reply->outcome == peer::fork_outcome::forked) return {.kind = Kind::forked, .node = node};
  return {Kind::declined, reply->outcome + (reply->detail ? ": " + *reply->detail : ""), node};
}

}  // namespace

ForkSendOutcome fork_send_remote(const Home& home, const ForkRequest& request, bool delete_source) {
  const OwnerResult owner = resolve_owner(home, request.source);
  if (!owner) return {kind_of(owner.error().kind), owner.error().text};
  const std::string& node = owner->instance.node.str();
  if (delete_source) return {.kind = Kind::delete_source_remote, .node = node};

  const auto answer = send_fork(home, *owner, request);
  if (!answer) return {Kind::failed, answer.error().text, node};
  return classify_fork_reply(*answer, node);
}

}  // namespace kiv::remote
