// How a command reaches another node: the daemon dials, and keeps the connection afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/trust/op_ids.h"
#include "link/ipc/broker_client.h"

namespace kiv::remote {

inline constexpr std::chrono::milliseconds broker_call_bound{30'000};

// A client of the running daemon, with that bound.
Result<ipc::BrokerClient> connect_broker(const Home& home);
// The same, after starting the daemon if none runs.
Result<ipc::BrokerClient> running_broker(const Home& home);

Result<ipc::NetDialed> dial_node(const Home& home, ipc::BrokerClient& broker, std::string_view node,
                                 ipc::NetReach wanted = {});

// All that a request needs. It serves one at a time.
struct PeerLink {
  ipc::BrokerClient broker;
  ipc::NetDialed dialed;
};

// Starts the daemon if need be, connects to it and dials. What is `wanted` besides comes with the
// dial when the daemon knows how: an id for the operation, a stream for its one request.
Result<PeerLink> reach_node(const Home& home, std::string_view node, ipc::NetReach wanted = {});

using trust::OpId;

// One that no other command of this node has had.
Result<OpId> issue_op_id(const Home& home);

// The id that the daemon gave with the dial, from the blocks that it draws; or else, from a daemon
// that gives none, one drawn here.
Result<OpId> op_id_of(const Home& home, const PeerLink& link);

}  // namespace kiv::remote
