// The broker's own handlers. own_kinds.cpp says which kind each one answers.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "core/peer/input_paths.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/session_messages.h"
#include "service/broker/kind_table.h"

namespace kiv::broker {

void add_own_kinds(KindTable& kinds);

// The sessions in which a connection may hold a seat, to be given up when it ends.
struct Attached {
  std::set<std::uint64_t> session_ids;
  // Of those, the ones that this connection controls for a client which holds the seat itself,
  // by their endpoints: the broker wakes and rests them.
  std::map<std::uint64_t, std::string> held_by_client;
};

// spawn.cpp
Result<> dispatch_spawn(Client& client, const ipc::SpawnReq& request);
Result<> dispatch_spawn_fresh(Client& client, const ipc::SpawnReq& request);

// subscribe.cpp
Result<> dispatch_subscribe(Client& client, const ipc::SubscribeReq& request);
Result<> dispatch_unsubscribe(Client& client, const ipc::UnsubscribeReq& request);
void detach_from_sessions(Client& client);

// session_kinds.cpp
Result<> dispatch_kill(Client& client, const ipc::KillReq& request);
Result<> dispatch_teardown(Client& client, const ipc::TeardownReq& request);
Result<> dispatch_input(Client& client, const ipc::InputReq& request);
Result<> dispatch_keys(Client& client, ipc::Envelope& envelope);  // A raw KeysReq.
Result<> dispatch_resize(Client& client, const ipc::ResizeReq& request);

// endpoint_input.cpp
Result<> dispatch_endpoint_input(Client& client, ipc::Envelope& envelope);  // Either form.

// pasted_paths.cpp
Result<> dispatch_user_input_report(Client& client, const ipc::UserInputReport& report);
Result<> dispatch_input_paths_reply(Client& client, const peer::InputPathReply& reply);

// control_kinds.cpp
Result<> dispatch_sessions(Client& client, ipc::SessionsReq);
Result<> dispatch_stall_evicts(Client& client, ipc::StallEvictsReq);
Result<> dispatch_brain_restart(Client& client, ipc::BrainRestartReq);
Result<> dispatch_broker_image(Client& client, ipc::BrokerImageReq);
Result<> dispatch_coordinator_image(Client& client, ipc::CoordinatorImageReq);
Result<> dispatch_coordinator_announce(Client& client, ipc::Envelope& request);

}  // namespace kiv::broker
