#include "service/replication/worker.h"

#include <tuple>

#include "base/os/file.h"
#include "link/ipc/broker_client.h"

namespace kiv::replication {

PumpConfig PumpConfig::from(const home::DaemonConfig& settings) {
  return {
      .registry_period = os::from_ms(settings.registry_pump_period_ms),
      .notif_period = os::from_ms(settings.notif_pump_period_ms),
      .sync_period = os::from_ms(settings.sync_pull_period_ms),
      .update_period = os::from_ms(settings.update_check_period_ms),
      .registry_evict_after_ms = settings.registry_evict_after_ms,
      .full_auto_update = settings.full_auto_update,
  };
}

RoundCtx RoundCtx::load(const Home& home) {
  return {
      .subnets = trust::SubnetStore::load(home),
      .roster = trust::RosterStore::load(home),
      .visibility = trust::VisibilityStore::load(home),
      .attachment = trust::AttachmentStore::load(home),
  };
}

Result<> PeerIo::push_feed(std::string_view bytes) const {
  const auto opened =
      KIV_TRY(broker.net_open_stream_classed(conn_id, std::nullopt, ipc::StreamLifetime::durable));
  KIV_TRY(broker.net_stream_send(opened.stream_id, bytes, std::nullopt, /*finish=*/true));
  // The bytes are the daemon's now; a stream it could not retire it drops with the connection.
  std::ignore = broker.net_stream_retire_with(opened.stream_id, /*terminal=*/true);
  return {};
}

bool consume_trigger(const Path& file) {
  const auto removed = os::remove_file_if_present(file);
  return removed && *removed;
}

}  // namespace kiv::replication
