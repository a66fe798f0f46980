// How a command reaches another node: the daemon dials, and keeps the connection afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "link/ipc/broker_client.h"

namespace kiv::remote {

inline constexpr std::chrono::milliseconds broker_call_bound{30'000};

// A client of the running daemon, with that bound.
Result<ipc::BrokerClient> connect_broker(const Home& home);

Result<ipc::NetDialed> dial_node(const Home& home, ipc::BrokerClient& brain, std::string_view node);

// All that a request needs. It serves one at a time.
struct PeerLink {
  ipc::BrokerClient brain;
  ipc::NetDialed dialed;
};

// Starts the daemon if need be, connects to it and dials.
Result<PeerLink> reach_node(const Home& home, std::string_view node);

struct OpId {
  std::uint64_t number = 0;
  std::string text;  // "<this node>:cli:<number>", by which a receiver knows a repeat.
};

// One that no other command of this node has had.
Result<OpId> issue_op_id(const Home& home);

}  // namespace kiv::remote
