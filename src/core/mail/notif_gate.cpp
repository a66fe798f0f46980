/*
 * Filters the messages of one drain by looking up their notify events in the notification store.
 * Other messages, and notices without an id, pass through in their order. A failure of the store
 * lets a notice through, whereas one whose row is missing, dismissed or expired is dropped.
 */
#include "core/mail/notif_gate.h"

#include <algorithm>
#include <set>

#include "base/os/output.h"
#include "core/mail/notif_store.h"
#include "core/protocol/event.h"

namespace kiv::mail {
namespace {

std::optional<protocol::ParsedEvent> parse_notify(std::string_view body) {
  auto event = protocol::parse_event(body);
  if (event && event->type() != "notify") event.reset();
  return event;
}

// A notice is spooled to an endpoint only once, so one that the store cannot judge counts as live.
bool row_is_live(Result<NotifStore>& store, std::string_view notif_id, std::uint64_t now_ms) {
  if (!store) return true;
  const auto found = store->get(notif_id);
  if (!found) return true;
  const std::optional<NotifRow>& row = *found;
  return row && !row->dismissed && !row->has_expired(now_ms);
}

bool is_notify_envelope(std::string_view body) { return parse_notify(body).has_value(); }

}  // namespace

std::vector<home::SpooledMsg> retain_deliverable(const Home& home,
                                                 std::vector<home::SpooledMsg> drained,
                                                 const os::Clock& clock) {
  if (std::ranges::none_of(drained, is_notify_envelope, &home::SpooledMsg::body)) return drained;

  // A failed open is not returned to the caller: row_is_live takes the result as it is and answers
  // true for it.
  auto store = NotifStore::open(home);
  const std::uint64_t now_ms = clock.now_ms();
  std::set<std::string> met;
  std::erase_if(drained, [&](const home::SpooledMsg& message) {
    const auto event = parse_notify(message.body);
    const auto notif_id = event ? event->attr("notif_id") : std::nullopt;
    if (!notif_id) return false;
    // This comes before the lookup, so two copies of an expired notice give one line of each kind,
    // not two stale ones.
    if (!met.emplace(*notif_id).second) {
      os::report("NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain");
      return true;
    }
    if (row_is_live(store, *notif_id, now_ms)) return false;
    os::report("NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row");
    return true;
  });
  return drained;
}

}  // namespace kiv::mail
