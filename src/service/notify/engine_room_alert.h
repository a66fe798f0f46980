// Notifications that the engine room raises about the node itself: codes being guessed, a reach
// for authority refused.
#pragma once

#include <optional>
#include <string>

#include "core/home/home.h"
#include "core/mail/notif_row.h"

namespace kiv::notify {

struct EngineRoomAlert {
  std::string subnet;
  std::string body;
  mail::NotifScope scope = mail::NotifScope::subnet;
  // A newer alert of the same key replaces the older one.
  std::optional<std::string> coalesce_key;
};

// Records the alert as the node's, from "kiv-engine-room", and shows it once at once. Makes the
// node's key if it has none.
Result<> raise_engine_room_alert(const Home& home, EngineRoomAlert alert);

}  // namespace kiv::notify
