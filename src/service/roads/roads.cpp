#include "service/roads/roads.h"

#include <optional>
#include <tuple>

#include "base/os/output.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/mail/deliver.h"
#include "link/ipc/daemon_control.h"
#include "service/broker/endpoint_input.h"

namespace kiv::roads {
namespace {

using home::DeliveryWindow;

// A message that waits for the endpoint's turn to end may still be typed in mid-turn.
bool may_type(const Parcel& parcel) {
  return parcel.spool.window != DeliveryWindow::active_only || parcel.when == InjectWhen::native;
}

bool goes_live(const Parcel& parcel) { return parcel.spool.window != DeliveryWindow::active_only; }

Result<mail::Fate> keep(const Home& home, const Parcel& parcel) {
  const home::Perch perch(home, parcel.to);
  if (!parcel.op_id) {
    KIV_TRY(home::spool_message(perch, parcel.from, parcel.body, parcel.spool));
    return spooled_in(parcel.spool.window);
  }
  return KIV_TRY(home::spool_wan_message(perch, parcel.from, parcel.body, *parcel.op_id))
             ? spooled_in(parcel.spool.window)
             : mail::Fate::duplicate;
}

// The daemon's own broker takes the message in hand: it cannot end before it answers.
mail::Fate type_here(const Home& home, broker::Broker& broker, const Parcel& parcel) {
  std::string envelope =
      hosting::typed_envelope_for(home, parcel.to, parcel.from, parcel.body, parcel.parsed);
  if (envelope.size() > hosting::max_typed_event_bytes) return mail::Fate::too_large;
  std::optional<std::string> from;
  if (parcel.parsed && parcel.parsed->type() == protocol::msg_type) from = parcel.from;
  mail::Fate fate = mail::Fate::not_hosted;
  {
    // The broker's own lines go to its log, as they would from a request on its socket.
    const os::ErrorCapturePause to_the_log;
    fate = broker::take_endpoint_input(broker, {.endpoint = parcel.to.str(),
                                                .envelope = std::move(envelope),
                                                .native = parcel.when == InjectWhen::native,
                                                .from = std::move(from)});
  }
  if (fate == mail::Fate::typed || fate == mail::Fate::spooled) {
    hosting::note_typed(home, parcel.to, parcel.from, parcel.body, parcel.parsed);
  }
  return fate;
}

mail::Fate type(const Home& home, const Parcel& parcel) {
  if (parcel.broker) return type_here(home, *parcel.broker, parcel);
  return hosting::type_into_hosted(home, parcel.to, parcel.from, parcel.body, parcel.when, nullptr,
                                   parcel.parsed);
}

// The daemon's own broker needs no daemon to be asked whether it runs. Nor is its spool offered
// while a message has the session's turn: the offering would claim the message only to give it
// back, and the turn, once passed, offers it. An ephemeral one is offered all the same, as the
// offering that finds the turn taken evaporates it.
bool drained_at_once(const Home& home, const Parcel& parcel) {
  if (!home::is_idle_at(home::Perch(home, parcel.to))) return false;
  if (!parcel.broker && !ipc::is_running(home)) return false;
  if (parcel.broker && !parcel.spool.ephemeral &&
      broker::turn_is_taken(*parcel.broker, parcel.to.str())) {
    return false;
  }
  const std::optional<hosting::Typist> typist =
      parcel.broker ? std::optional(broker::typist_of(*parcel.broker)) : std::nullopt;
  return hosting::drain_idle_spool(home, parcel.to, hosting::OfferingNotes::to_log,
                                   typist ? &*typist : nullptr)
      .has_delivered(parcel.body);
}

// A peer's operation that went live is remembered, so that a copy of it is not kept later.
mail::Fate live(const Home& home, const Parcel& parcel, mail::Fate fate) {
  if (parcel.op_id) {
    std::ignore = home::wan_mark_seen(home::Perch(home, parcel.to), *parcel.op_id);
  }
  return fate;
}

}  // namespace

mail::Fate spooled_in(DeliveryWindow window) {
  switch (window) {
    case DeliveryWindow::active_only: return mail::Fate::deferred;
    case DeliveryWindow::idle_only: return mail::Fate::spooled_idle_only;
    case DeliveryWindow::anytime: break;
  }
  return mail::Fate::spooled;
}

Result<mail::Fate> deliver(const Home& home, Roads order, const Parcel& parcel) {
  using enum mail::Fate;
  mail::Fate fate = not_hosted;
  bool kept = false;
  // Read once: a hosted endpoint is one with no address of its own, so no listener either.
  std::optional<bool> hosted;
  const auto is_hosted = [&] {
    if (!hosted) {
      hosted = parcel.unaddressed ? hosting::is_kiv_hosted_unaddressed(home, parcel.to)
                                  : hosting::is_kiv_hosted_no_relay(home, parcel.to);
    }
    return *hosted;
  };
  for (const Road road : order) {
    switch (road) {
      case Road::typed:
        if (!may_type(parcel)) break;
        if (!is_hosted()) break;
        fate = type(home, parcel);
        // Typed, or kept by the broker until a person's line is done.
        if (fate == typed || fate == spooled) return live(home, parcel, fate);
        break;
      case Road::listener:
        if (goes_live(parcel) && !(hosted && *hosted) &&
            mail::deliver_tcp(home, parcel.to, parcel.from, parcel.body)) {
          return live(home, parcel, listened);
        }
        break;
      case Road::spool:
        fate = KIV_TRY(keep(home, parcel));
        if (fate == duplicate) return fate;
        kept = true;
        break;
      case Road::idle_drain:
        if (kept && goes_live(parcel) && drained_at_once(home, parcel)) fate = drained;
        break;
    }
  }
  return fate;
}

}  // namespace kiv::roads
