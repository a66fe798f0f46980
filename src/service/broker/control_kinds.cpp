// Requests about the daemon rather than about one session.

#include "core/protocol/version.h"
#include "service/broker/broker.h"
#include "service/broker/own_kinds.h"
#include "service/broker/stall_evicts.h"

namespace kiv::broker {

// Being asked often, it also tidies up after controllers that have died and stamps that were lost.
Result<> dispatch_sessions(Client& client, ipc::SessionsReq) {
  Broker& broker = client.broker();
  ipc::SessionsReply reply;
  reply.starting = broker.sessions().starting();
  for (const SessionRef& session : broker.sessions().all()) {
    Seats::Turn turn = session->seats->turn();
    turn.drop_dead_controller();
    turn.refresh_stamp();
    reply.sessions.push_back({.session_id = session->id,
                              .endpoint = session->endpoint,
                              .resume_seq = session->log->delivered_watermark(),
                              .controller_by = session->log->attachment().controller_node,
                              .pid = session->pty->pid(),
                              .adapter = session->adapter,
                              .spawned_ms_ago = session->age_ms(broker.clock())});
  }
  reply.bringing_up = broker.bring_ups().in_flight();
  client.reply(reply);
  return {};
}

Result<> dispatch_stall_evicts(Client& client, ipc::StallEvictsReq) {
  client.reply(stall_evicts());
  return {};
}

Result<> dispatch_brain_restart(Client& client, ipc::BrainRestartReq) {
  client.reply(ipc::BrainRestarted{.honored = client.broker().coordinator().request_restart()});
  return {};
}

Result<> dispatch_broker_image(Client& client, ipc::BrokerImageReq) {
  client.reply(ipc::BrokerImageReply{.version = std::string(product_version),
                                     .supervisor_pid = os::own_pid(),
                                     .broker_pid = os::own_pid()});
  return {};
}

Result<> dispatch_coordinator_image(Client& client, ipc::CoordinatorImageReq) {
  client.reply(ipc::CoordinatorImageReply{client.broker().coordinator().version()});
  return {};
}

Result<> dispatch_coordinator_announce(Client& client, ipc::Envelope& request) {
  const auto image = request.take<ipc::CoordinatorImageAnnounce>();
  client.reply(ipc::CoordinatorImageAnnounceReply{
      .accepted = image && client.broker().coordinator().announce(*image)});
  return {};
}

}  // namespace kiv::broker
