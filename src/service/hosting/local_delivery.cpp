#include "service/hosting/local_delivery.h"

#include <optional>
#include <tuple>

#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/mail/deliver.h"
#include "link/ipc/daemon_control.h"

namespace kiv::hosting {
namespace {

using home::DeliveryWindow;

// A message that waits for the endpoint's turn to end may still be typed in mid-turn.
bool may_type(const Parcel& parcel) {
  return parcel.spool.window != DeliveryWindow::active_only || parcel.when == InjectWhen::native;
}

bool goes_live(const Parcel& parcel) { return parcel.spool.window != DeliveryWindow::active_only; }

Result<Fate> keep(const Home& home, const Parcel& parcel) {
  const home::Perch perch(home, parcel.to);
  if (!parcel.op_id) {
    KIV_TRY(home::spool_message(perch, parcel.from, parcel.body, parcel.spool));
    return Fate::spooled;
  }
  return KIV_TRY(home::spool_wan_message(perch, parcel.from, parcel.body, *parcel.op_id))
             ? Fate::spooled
             : Fate::duplicate;
}

// A typist of the daemon's own needs no daemon to be asked whether it runs.
bool drained_at_once(const Home& home, const Parcel& parcel) {
  return home::is_idle_at(home::Perch(home, parcel.to)) &&
         (parcel.typist || ipc::is_running(home)) &&
         drain_idle_spool(home, parcel.to, OfferingNotes::to_log, parcel.typist)
             .has_delivered(parcel.body);
}

// A peer's operation that went live is remembered, so that a copy of it is not kept later.
Handed live(const Home& home, const Parcel& parcel, Handed handed) {
  if (parcel.op_id) {
    std::ignore = home::wan_mark_seen(home::Perch(home, parcel.to), *parcel.op_id);
  }
  return handed;
}

}  // namespace

Result<Handed> hand_over(const Home& home, Roads roads, const Parcel& parcel) {
  Handed handed;
  // Read once: a hosted endpoint is one with no address of its own, so no listener either.
  std::optional<bool> hosted;
  const auto is_hosted = [&] {
    if (!hosted) {
      hosted = parcel.unaddressed ? is_kiv_hosted_unaddressed(home, parcel.to)
                                  : is_kiv_hosted_no_relay(home, parcel.to);
    }
    return *hosted;
  };
  for (const Road road : roads) {
    switch (road) {
      case Road::typed:
        if (!may_type(parcel)) break;
        if (!is_hosted()) break;
        handed.typed = inject_into_hosted(home, parcel.to, parcel.from, parcel.body, parcel.when,
                                          parcel.typist);
        if (handed.typed == HostedInjectOutcome::delivered) {
          handed.fate = Fate::typed;
          return live(home, parcel, handed);
        }
        break;
      case Road::listener:
        if (goes_live(parcel) && !(hosted && *hosted) &&
            mail::deliver_tcp(home, parcel.to, parcel.from, parcel.body)) {
          handed.fate = Fate::listened;
          return live(home, parcel, handed);
        }
        break;
      case Road::spool:
        handed.fate = KIV_TRY(keep(home, parcel));
        if (handed.fate == Fate::duplicate) return handed;
        break;
      case Road::idle_drain:
        if (goes_live(parcel) && handed.fate == Fate::spooled && drained_at_once(home, parcel)) {
          handed.fate = Fate::drained;
        }
        break;
    }
  }
  return handed;
}

}  // namespace kiv::hosting
