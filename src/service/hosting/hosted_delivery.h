// Delivery to an endpoint that runs in a session of the broker and has no listener: the message is
// typed into its terminal. This is a client of the broker: any process may call it, and any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "core/home/spool.h"
#include "link/ipc/session_messages.h"

namespace kiv::hosting {

// Online, controllable, and with no address of its own.
bool is_kiv_hosted_no_relay(const Home& home, const PerchName& id);
// The same, for a caller that has just found no address for it in the registry.
bool is_kiv_hosted_unaddressed(const Home& home, const PerchName& id);

// The longest event that can be typed into a session: its request to the broker must fit in one
// frame, with the event in base64 and room for what is added to it on the way.
inline constexpr std::size_t max_typed_event_bytes = 12 << 20;

// Unless it is `delivered`, the broker has not kept the message and the caller must.
enum class HostedInjectOutcome {
  not_hosted,  // Or the broker cannot be reached.
  delivered,   // Or the broker kept it in the spool and ended before it answered.
  endpoint_active,
  no_translation,
  too_large,  // See max_typed_event_bytes. It can never be typed.
};

enum class InjectWhen {
  idle,
  native,  // Even in the middle of a turn.
};

// Offers an envelope to the broker to be typed into the endpoint's session, as an endpoint-input
// request does: with a row, the message is that row of the spool, which this process holds. Without
// one, a process asks the broker over its socket; the daemon itself asks its broker directly.
using Typist = std::function<Result<ipc::EndpointInjected>(
    const PerchName& id, std::string_view envelope, InjectWhen when,
    std::optional<home::SpoolId> held)>;

// The event is taken as it stands: a sender's text must have been through mail::prepare_body.
// A delivery is published as MSG_IN.
HostedInjectOutcome try_kiv_hosted_inject(const Home& home, const PerchName& id,
                                          std::string_view from, std::string_view event,
                                          InjectWhen when = InjectWhen::idle);

// The same, for a caller that has just seen is_kiv_hosted_no_relay hold.
HostedInjectOutcome inject_into_hosted(const Home& home, const PerchName& id, std::string_view from,
                                       std::string_view event, InjectWhen when,
                                       const Typist* typist = nullptr);

// Whether the endpoint is hosted and idle while messages wait in its spool.
bool has_parked_idle_spool(const Home& home, const PerchName& id);

struct SpoolOffering {
  // Those offered, then those that still wait behind the first that was not taken.
  std::vector<home::SpooledMsg> claimed;
  std::size_t delivered = 0;  // The first so many. The rest are back in the spool.

  // Whether the newest message with that body is among the delivered.
  bool has_delivered(std::string_view body) const;
};

// Where an offering's diagnostic lines go. A command that owes its caller exactly one verdict line
// keeps them in the delivery log (logs/obs/delivery.log).
enum class OfferingNotes { to_stderr, to_log };

// Offers the waiting messages in order, until one is not taken. An idle offering then evaporates
// the ephemeral ones that are left. Offerings at once never share a message, and a message that is
// taken stays in the spool, claimed by the broker, until it has been typed.
SpoolOffering drain_spool_offering(const Home& home, const PerchName& id, InjectWhen when,
                                   OfferingNotes notes = OfferingNotes::to_stderr,
                                   const Typist* typist = nullptr);

inline SpoolOffering drain_idle_spool(const Home& home, const PerchName& id,
                                      OfferingNotes notes = OfferingNotes::to_stderr,
                                      const Typist* typist = nullptr) {
  return drain_spool_offering(home, id, InjectWhen::idle, notes, typist);
}

}  // namespace kiv::hosting
