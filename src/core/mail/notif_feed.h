// The one-way feed by which a node pushes a subnet's notifications to a peer.
#pragma once

#include <string>
#include <string_view>

#include "base/json/fwd.h"
#include "core/mail/notif_store.h"
#include "core/peer/one_of.h"

namespace kiv::mail {

struct NotifKinds {
  struct Row {
    NotifRow row;
  };

  using Variant = std::variant<Row>;
};
using NotifRecord = peer::OneOf<NotifKinds>;

const json::Tagged<NotifRecord>& shape_of(json::For<NotifRecord>);

// A line for each row that may leave this node, oldest first. Dismissed rows go too: that is how a
// dismissal spreads.
Result<std::string> emit_notif_feed(NotifStore& store, std::string_view subnet);

}  // namespace kiv::mail
