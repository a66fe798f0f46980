// All that an endpoint's users share with its packet loop.
#pragma once

#include <memory>

#include "base/os/channel.h"
#include "link/transport/connection.h"
#include "link/transport/quic/handoff.h"
#include "link/transport/ready_queue.h"

namespace kiv::transport {

struct DialRequest {
  NodeAddr addr;
  Peer expected;
  Lookup lookup = Lookup::when_stale;
  // The caller gives up by closing it. It closes with nothing in it when the endpoint does.
  os::Channel<Result<Connection>> outcome{1};
};

struct FrontDesk {
  // No session's routing key: it only wakes the loop.
  static constexpr ReadyQueue::Token ring_token = 0;

  // Call it after any change to `dials` or to one of them.
  void ring() const { requests->post(ring_token); }

  std::shared_ptr<ReadyQueue> requests;
  // Closing it ends the loop.
  os::Channel<std::shared_ptr<DialRequest>> dials{1024};
  // A connection for which there is no room is closed.
  os::Channel<Connection> accepted{256};
};

}  // namespace kiv::transport
