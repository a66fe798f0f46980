#include "service/notify/engine_room_alert.h"

#include "core/trust/briefing.h"
#include "core/trust/node_key.h"
#include "service/notify/notifier.h"

namespace kiv::notify {

Result<> raise_engine_room_alert(const Home& home, EngineRoomAlert alert) {
  const protocol::Identity identity = KIV_TRY(trust::load_or_create_node_key(home));
  Notifier notifier = KIV_TRY(Notifier::open(home));
  KIV_TRY(notifier.produce_and_first_fire(identity.node_id(),
                                          {.subnet = std::move(alert.subnet),
                                           .kind = "agent",
                                           .from_id = std::string(trust::briefing_sender),
                                           .body = std::move(alert.body),
                                           .scope = alert.scope,
                                           .coalesce_key = std::move(alert.coalesce_key)}));
  return {};
}

}  // namespace kiv::notify
