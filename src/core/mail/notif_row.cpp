/*
 * Maps a notification to and from the JSON that peers exchange, with the keys written in the order
 * given here.
 */
#include "core/mail/notif_row.h"

#include "base/json/shape.h"

namespace kiv::mail {

// The database stores these names too, and an unknown one is read from it as subnet. Were "node"
// renamed, node rows already stored would pass for subnet rows and go out in the feed.
const json::Names<NotifScope>& shape_of(json::For<NotifScope>) {
  static const json::Names<NotifScope> names{
      {NotifScope::subnet, "subnet"},
      {NotifScope::node, "node"},
  };
  return names;
}

// A row that lacks a required member is not read at all, whereas the omittable and optional ones
// are left out when they hold their default.
const json::Shape<NotifRow>& shape_of(json::For<NotifRow>) {
  static const json::Shape<NotifRow> shape{
      json::required("notif_id", &NotifRow::notif_id),
      json::required("subnet", &NotifRow::subnet),
      json::required("kind", &NotifRow::kind),
      json::required("from_id", &NotifRow::from_id),
      json::optional("to_id", &NotifRow::to_id),
      json::required("body", &NotifRow::body),
      json::required("created_ms", &NotifRow::created_ms),
      json::required("dismissed", &NotifRow::dismissed),
      json::required("seen", &NotifRow::seen),
      json::required("last_surfaced_ms", &NotifRow::last_surfaced_ms),
      json::omittable("scope", &NotifRow::scope),
      json::optional("coalesce_key", &NotifRow::coalesce_key),
      json::optional("expires_ms", &NotifRow::expires_ms),
  };
  return shape;
}

}  // namespace kiv::mail
