// Puts notifications in front of endpoints, as quiet "notify" events that wait in the spool until
// the agent next polls. A notification is fired once, at whoever was active last; every other
// endpoint meets it at a later boundary of its own, unless it is dismissed by then.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os/clock.h"
#include "core/mail/notif_store.h"
#include "service/notify/policy.h"
#include "service/notify/presence.h"

namespace kiv::notify {

// The least time between two showings of one notification, to different endpoints.
inline constexpr std::uint64_t resurface_gap_ms = 3'600'000;

// Whichever it is, the endpoint then counts as having seen the notification.
enum class Delivery { spooled, no_perch, refused };

struct FirstFireOutcome {
  enum class Kind {
    surfaced,
    routed,     // The target's node fires it, when the feed has brought it there.
    no_target,  // It waits for a boundary.
    expired,    // And is now dismissed.
  };

  Kind kind = Kind::no_target;
  std::optional<PresenceTarget> target;  // When surfaced or routed.
  std::optional<Delivery> delivery;      // When surfaced.
};

struct Produced {
  mail::NotifRow row;
  FirstFireOutcome outcome;
};

struct ResurfaceOutcome {
  enum class Kind { surfaced, already_seen, too_soon, hidden, not_addressed };

  Kind kind = Kind::surfaced;
  mail::NotifRow row;                // As it was before.
  std::optional<Delivery> delivery;  // When surfaced.
};

// For one thread and one piece of work: the policy is read when it is opened. Two processes that
// show one row at the same moment may both spool it; the drain then drops the second copy.
class Notifier {
 public:
  // Fails as NotifStore::open does.
  static Result<Notifier> open(const Home& home, const os::Clock& clock = os::system_clock());

  mail::NotifStore& store() { return store_; }
  const NotifSurfacePolicy& policy() const { return policy_; }

  // The row stays in the store even if firing it fails.
  Result<Produced> produce_and_first_fire(const NodeId& own_node, mail::Notice notice);

  // For a row that is new here: just produced, or just inserted undismissed from a peer's feed.
  Result<FirstFireOutcome> first_fire(const mail::NotifRow& row);

  // Dismisses what has expired, and shows the endpoint what is due to it. One outcome for each
  // undismissed row.
  Result<std::vector<ResurfaceOutcome>> resurface_at_boundary(
      const PerchName& id, std::uint64_t min_gap_ms = resurface_gap_ms);

 private:
  Notifier(Home home, const os::Clock& clock, mail::NotifStore store)
      : home_(std::move(home)),
        clock_(&clock),
        store_(std::move(store)),
        policy_(NotifSurfacePolicy::load(home_)) {}

  std::optional<PresenceTarget> choose_target(const mail::NotifRow& row) const;
  ResurfaceOutcome::Kind judge(const PerchName& id, const mail::NotifRow& row,
                               std::uint64_t min_gap_ms) const;
  Result<Delivery> deliver_notify_quiet(const PerchName& id, const mail::NotifRow& row) const;
  Result<Delivery> surface(const PerchName& id, const mail::NotifRow& row);

  Home home_;
  const os::Clock* clock_;
  mail::NotifStore store_;
  NotifSurfacePolicy policy_;
};

}  // namespace kiv::notify
