#include "app/daemon/net_consumers.h"

#include <utility>

#include "base/os/output.h"
#include "base/os/thread.h"
#include "link/ipc/socket_names.h"
#include "service/dispatch/dispatcher.h"
#include "service/remote/attach_server.h"
#include "service/remote/servers.h"

namespace kiv::daemon {

Result<> NetConsumers::start_due(const ipc::NetStatusReply& status) {
  if (!status.node_id_hex) return {};
  if (!std::exchange(dispatching_, true)) KIV_TRY(start_dispatcher());
  if (status.enabled && !std::exchange(peers_served_, true)) {
    os::report("BRAIN_NET_CONSUMERS_UP: net enabled (node {}) — dispatcher + peer pump started",
               *status.node_id_hex);
  }
  return {};
}

// A stream of a family that is not in the table is turned away.
Result<> NetConsumers::start_dispatcher() {
  dispatch::FamilyTable families;
  families.on(dispatch::StreamFamily::attach, remote::attach_server(home_));
  remote::add_request_servers(families, home_);
  return os::start_detached("dispatcher", [this, families = std::move(families)]() mutable {
    dispatch::run_dispatch_loop(ipc::broker_socket_name(home_), std::move(families), stop_);
  });
}

}  // namespace kiv::daemon
