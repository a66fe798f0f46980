// The brain's threads that use the daemon's network host, and the servers of inbound streams.
#pragma once

#include <memory>

#include "base/os/stop_flag.h"
#include "core/home/home.h"
#include "link/ipc/net_messages.h"
#include "service/replication/registry_host.h"

namespace kiv::daemon {

// Its threads are never joined: it and its arguments must last as long as the process.
class NetConsumers {
 public:
  NetConsumers(const Home& home, const os::StopFlag& stop) : home_(home), stop_(stop) {}

  // Starts, once each, those that the status allows. The dispatcher needs only a host, since local
  // attachments pass through it; what talks to peers waits for the endpoint.
  Result<> start_due(const ipc::NetStatusReply& status);

 private:
  Result<> start_dispatcher();
  Result<> start_pump();

  const Home& home_;
  const os::StopFlag& stop_;
  // Shared by the pump and the servers of inbound registry feeds.
  std::shared_ptr<replication::RegistryHost> registry_;
  bool dispatching_ = false;
  bool peers_served_ = false;
};

}  // namespace kiv::daemon
