#include "service/dispatch/attach_route.h"

#include <utility>

namespace kiv::dispatch {
namespace {

template <class Wanted>
std::optional<ipc::SessionInfo> first_session(ipc::BrokerClient& broker, Wanted wanted) {
  auto listed = broker.sessions().value_or(ipc::SessionsReply{});
  for (ipc::SessionInfo& session : listed.sessions) {
    if (wanted(session)) return std::move(session);
  }
  return std::nullopt;
}

// A named endpoint counts even when it has no session and the session's id is good.
std::optional<AttachTarget> target_of(InboundStream& stream) {
  const auto endpoint = addressed_endpoint(StreamFamily::attach, stream.opener);
  const auto session_id = stream.opener["session_id"].as_u64();
  auto session = first_session(stream.broker, [&](const ipc::SessionInfo& each) {
    if (endpoint) return each.endpoint == *endpoint;
    return each.session_id == session_id && !each.endpoint.empty();
  });
  if (!session) return std::nullopt;
  AttachTarget target{std::move(session->endpoint), session->session_id};
  if (auto record = json::from_value<peer::AttachRecord>(stream.opener)) {
    target.first_record = *std::move(record);
  }
  return target;
}

}  // namespace

Server route_attach(AttachServer serve) {
  return [serve = std::move(serve)](InboundStream& stream) -> Result<std::string> {
    if (const auto target = target_of(stream)) return serve(stream, *target);
    KIV_TRY(stream.finish());
    return "attach refused: unlabeled/unknown session";
  };
}

}  // namespace kiv::dispatch
