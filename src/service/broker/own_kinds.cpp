#include "service/broker/own_kinds.h"

#include "link/ipc/raw_frames.h"

namespace kiv::broker {

void add_own_kinds(KindTable& kinds) {
  kinds.on<ipc::SpawnReq>(dispatch_spawn);
  kinds.on<ipc::SpawnReq>(ipc::spawn_fresh_kind, "bad spawn payload", dispatch_spawn_fresh);
  kinds.hide_while_set(ipc::spawn_fresh_kind, "KIV_TEST_SPAWN_FRESH_UNSUPPORTED");
  kinds.on<ipc::KillReq>(dispatch_kill);
  kinds.on<ipc::TeardownReq>(dispatch_teardown);
  kinds.on<ipc::InputReq>(dispatch_input);
  kinds.on_envelope(ipc::KeysReq::frame_kind, dispatch_keys);
  kinds.on<ipc::ResizeReq>(dispatch_resize);
  kinds.on<ipc::SubscribeReq>(dispatch_subscribe);
  kinds.on<ipc::UnsubscribeReq>(dispatch_unsubscribe);
  kinds.on_envelope(ipc::EndpointInputReq::frame_kind, dispatch_endpoint_input);
  kinds.on<ipc::UserInputReport>(ipc::UserInputReport::frame_kind, "bad USER_INPUT report",
                                 dispatch_user_input_report);
  kinds.on<peer::InputPathReply>(ipc::input_paths_reply_kind, "bad input paths reply",
                                 dispatch_input_paths_reply);

  kinds.on<ipc::SessionsReq>(dispatch_sessions);
  kinds.on<ipc::StallEvictsReq>(dispatch_stall_evicts);
  kinds.on<ipc::BrainRestartReq>(dispatch_brain_restart);
  kinds.on<ipc::BrokerImageReq>(dispatch_broker_image);
  kinds.on<ipc::CoordinatorImageReq>(dispatch_coordinator_image);
  kinds.on_envelope(ipc::CoordinatorImageAnnounce::frame_kind, dispatch_coordinator_announce);

  kinds.on_close(detach_from_sessions);
}

}  // namespace kiv::broker
