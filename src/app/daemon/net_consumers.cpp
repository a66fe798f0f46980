#include "app/daemon/net_consumers.h"

#include <utility>

#include "base/os/output.h"
#include "base/os/thread.h"
#include "core/home/daemon_config.h"
#include "link/ipc/socket_names.h"
#include "service/dispatch/dispatcher.h"
#include "service/remote/attach_server.h"
#include "service/remote/servers.h"
#include "service/remote/shell_link.h"
#include "service/replication/feed_workers.h"
#include "service/replication/pump.h"
#include "service/replication/registry_feed.h"
#include "service/replication/servers.h"
#include "service/replication/update_feed.h"
#include "service/web/proxy.h"

namespace kiv::daemon {

Result<> NetConsumers::start_due(const ipc::NetStatusReply& status) {
  if (!status.node_id_hex) return {};
  if (!registry_) {
    registry_ = std::make_shared<replication::RegistryHost>(
        home_, KIV_TRY(NodeId::parse(*status.node_id_hex)));
  }
  if (!std::exchange(dispatching_, true)) KIV_TRY(start_dispatcher());
  if (status.enabled && !std::exchange(peers_served_, true)) {
    KIV_TRY(start_pump());
    os::report("BRAIN_NET_CONSUMERS_UP: net enabled (node {}) — dispatcher + peer pump started",
               *status.node_id_hex);
  }
  return {};
}

// Every server of inbound streams, one for each family. A stream of a family that is not in the
// table is turned away.
Result<> NetConsumers::start_dispatcher() {
  using dispatch::StreamFamily;
  dispatch::FamilyTable families;
  families.on(StreamFamily::sync, replication::branch_pull_server(home_));
  families.on(StreamFamily::update, replication::update_server(home_));
  families.on(StreamFamily::notif, replication::notif_feed_server(home_));
  families.on(StreamFamily::wan_msg, remote::message_server(home_));
  families.on(StreamFamily::registry, replication::registry_feed_server(registry_));
  families.on(StreamFamily::attach, remote::attach_server(home_));
  families.on(StreamFamily::rest, remote::rest_server(home_));
  families.on(StreamFamily::shell_link, remote::shell_link_server(home_));
  families.on(StreamFamily::serve_probe, remote::serve_probe_server(home_));
  families.on(StreamFamily::digest_pull, remote::digest_pull_server(home_));
  families.on(StreamFamily::knock, remote::knock_server(home_));
  families.on(StreamFamily::fork, remote::fork_server(home_));
  families.on(StreamFamily::presence, remote::presence_server(home_));
  families.on(StreamFamily::redeem, remote::redeem_server(home_));
  families.on(StreamFamily::seal, replication::seal_feed_server(home_));
  families.on(StreamFamily::answer, remote::knock_answer_server(home_));
  families.on(StreamFamily::web, web::web_server(home_));
  return os::start_detached("dispatcher", [this, families = std::move(families)]() mutable {
    dispatch::run_dispatch_loop(ipc::broker_socket_name(home_), std::move(families), stop_);
  });
}

// The workers after the registry's, in the order in which each peer is stepped.
Result<> NetConsumers::start_pump() {
  const auto snapshots = [registry = registry_](const SubnetName& subnet) {
    return registry->snapshot(subnet);
  };
  replication::WorkerTable workers{
      replication::notif_worker(),
      replication::seal_worker(),
      replication::sync_worker(snapshots),
      [](const replication::WorkerSetup& setup) {
        return std::make_unique<replication::UpdateWorker>(
            setup.home, setup.registry, setup.config.update_period, setup.config.full_auto_update);
      },
  };
  replication::PumpSetup setup{
      .home = home_,
      .socket_name = ipc::broker_socket_name(home_),
      .registry = registry_,
      .workers = std::move(workers),
      .config = replication::PumpConfig::from(home::DaemonConfig::load(home_)),
  };
  return replication::start_peer_pump(std::move(setup), stop_);
}

}  // namespace kiv::daemon
