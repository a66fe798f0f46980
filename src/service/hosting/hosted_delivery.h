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
#include "core/mail/fate.h"
#include "core/protocol/event.h"

namespace kiv::hosting {

// Online, controllable, and with no address of its own.
bool is_kiv_hosted_no_relay(const Home& home, const PerchName& id);
// The same, for a caller that has just found no address for it in the registry.
bool is_kiv_hosted_unaddressed(const Home& home, const PerchName& id);

// The longest event that can be typed into a session: its request to the broker must fit in one
// frame, with the event in base64 and room for what is added to it on the way.
inline constexpr std::size_t max_typed_event_bytes = 12 << 20;

enum class InjectWhen {
  idle,
  native,  // Even in the middle of a turn.
};

// Offers an envelope to the broker to be typed into the endpoint's session, as an endpoint-input
// request does: with a row, the message is that row of the spool, which this process holds. Without
// one, a process asks the broker over its socket; the daemon itself asks its broker directly. The
// broker's answer is typed, spooled (kept in the spool by the broker, to be typed once the line
// that a person has begun is done), busy, no_translation or not_hosted. The envelope's sender is
// given when the asker knows it, so that the broker need not read it from the envelope.
using Typist = std::function<Result<mail::Fate>(
    const PerchName& id, std::optional<std::string_view> from, std::string_view envelope,
    InjectWhen when, std::optional<home::SpoolId> held)>;

// For a caller that has just seen is_kiv_hosted_no_relay hold. The event is taken as it stands: a
// sender's text must have been through mail::prepare_body. Gives typed (published as MSG_IN, or
// kept by a broker that ended before it answered), spooled (published, and kept by the broker
// until a person's line is done), or else the caller keeps the message: busy,
// no_translation, not_hosted (or the broker cannot be reached), or too_large (see
// max_typed_event_bytes), which can never be typed. A sender that has the event's parsed form in
// hand passes it, and the event is not parsed again.
mail::Fate type_into_hosted(const Home& home, const PerchName& id, std::string_view from,
                            std::string_view event, InjectWhen when, const Typist* typist = nullptr,
                            const protocol::ParsedEvent* parsed = nullptr);

// What type_into_hosted offers the broker to type: the event as the receiver reads it, with its
// line end. One larger than max_typed_event_bytes can never be typed.
std::string typed_envelope_for(const Home& home, const PerchName& id, std::string_view from,
                               std::string_view event,
                               const protocol::ParsedEvent* parsed = nullptr);

// Of a message that the broker has typed: logs it as MSG_IN.
void note_typed(const Home& home, const PerchName& id, std::string_view from,
                std::string_view event, const protocol::ParsedEvent* parsed = nullptr);

// Whether the endpoint is hosted and idle while messages wait in its spool.
bool has_parked_idle_spool(const Home& home, const PerchName& id);

struct SpoolOffering {
  // Those offered, then, where the drain lists them, those that still wait behind the first that
  // was not taken.
  std::vector<home::SpooledMsg> claimed;
  std::size_t delivered = 0;  // The first so many. The rest are back in the spool.

  // Whether the newest message with that body is among the delivered. Only of an offering that
  // lists what still waits: a message with the same body may wait behind those delivered.
  bool has_delivered(std::string_view body) const;
};

// Where an offering's diagnostic lines go. A command that owes its caller exactly one verdict line
// keeps them in the delivery log (logs/obs/delivery.log).
enum class OfferingNotes { to_stderr, to_log };

// Whether an offering reads what still waits behind it, for has_delivered: a drain whose caller
// asks it nothing more than how many it delivered, as a session's turn does that offers what waits
// once it has passed, need not read the whole spool after each message.
enum class WaitingRows { listed, unlisted };

// Offers the waiting messages in order, until one is not taken; an idle offering also stops at the
// first that is, which takes the session's turn (the next is offered once the turn has passed,
// and is not claimed meanwhile). An idle offering then evaporates
// the ephemeral ones that are left. Offerings at once never share a message, and a message that is
// taken stays in the spool, claimed by the broker, until it has been typed.
SpoolOffering drain_spool_offering(const Home& home, const PerchName& id, InjectWhen when,
                                   OfferingNotes notes = OfferingNotes::to_stderr,
                                   const Typist* typist = nullptr,
                                   WaitingRows waiting = WaitingRows::listed);

inline SpoolOffering drain_idle_spool(const Home& home, const PerchName& id,
                                      OfferingNotes notes = OfferingNotes::to_stderr,
                                      const Typist* typist = nullptr,
                                      WaitingRows waiting = WaitingRows::listed) {
  return drain_spool_offering(home, id, InjectWhen::idle, notes, typist, waiting);
}

}  // namespace kiv::hosting
