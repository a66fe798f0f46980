/*
 * Turns a subnet's rows into newline-delimited JSON for a peer, each tagged with its kind, as in
 * {"kind":"row","row":{…}}.
 */
#include "core/mail/notif_feed.h"

#include "base/json/shape.h"
#include "core/peer/ndjson.h"

namespace kiv::mail {

const json::Tagged<NotifRecord>& shape_of(json::For<NotifRecord>) {
  using R = NotifRecord;
  static const json::Tagged<R> shape{
      "NotifRecord", "kind", {json::when<R::Row>("row", {json::required("row", &R::Row::row)})}};
  return shape;
}

Result<std::string> emit_notif_feed(NotifStore& store, std::string_view subnet) {
  auto rows = KIV_TRY(with_context("notif list", store.list(subnet)));
  std::string feed;
  for (NotifRow& row : rows) {
    // A node-scoped row names a subnet too, so list() returns it and it must be dropped here.
    if (row.scope == NotifScope::node) continue;
    feed += peer::encode_line<NotifRecord>(NotifRecord::Row{std::move(row)});
  }
  return feed;
}

}  // namespace kiv::mail
