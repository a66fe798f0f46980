// Handing a message to an endpoint of this node, down the first road that is open. A message sent
// here (the courier) and one that came from a peer (the cross-node receiver) take the same roads;
// only their order differs, and the table below shows it. Who may send has been asked already, at
// the access gate, and the body is taken as it stands: not empty, and through mail::prepare_body.
// Any process may call it, and any thread. The daemon passes its own broker, which it then asks
// directly; any other process asks the daemon's over its socket.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/home/home.h"
#include "core/home/spool.h"
#include "core/mail/fate.h"
#include "core/protocol/event.h"
#include "service/hosting/hosted_delivery.h"

namespace kiv::broker {
class Broker;
}

namespace kiv::roads {

using hosting::InjectWhen;

enum class Road {
  typed,       // Into the endpoint's hosted session, by the broker.
  listener,    // To its listener, on a loopback port.
  spool,       // Into its spool, to wait: this road is always open.
  idle_drain,  // The spool offered at once to a hosted session that has fallen idle meanwhile.
};
using Roads = std::span<const Road>;

// A session is asked first when the message was sent here, since most of those go to agents; the
// listener first when it came from a peer, where a waiting reader is the likelier.
inline constexpr Road sent_here[] = {Road::typed, Road::listener, Road::spool, Road::idle_drain};
inline constexpr Road from_a_peer[] = {Road::listener, Road::typed, Road::spool};
// What the daemon sends for a command leaves a listener to the command: a daemon killed while it
// offered a frame would leave the command unable to tell whether the listener showed it.
inline constexpr Road sent_by_the_daemon[] = {Road::typed, Road::spool, Road::idle_drain};
// A ring, and a reply that a psyche relays: to a listener, or it waits in the spool.
inline constexpr Road never_typed[] = {Road::listener, Road::spool};
// A message that must be typed in now, or go nowhere.
inline constexpr Road typed_or_nothing[] = {Road::typed};

struct Parcel {
  PerchName to;
  std::string_view from;
  std::string_view body;
  // The body as its sender composed it, parsed, when the sender has it in hand.
  const protocol::ParsedEvent* parsed = nullptr;
  // An active_only message takes the spool alone, unless it is typed in even mid-turn.
  home::SpoolOptions spool = {};
  InjectWhen when = InjectWhen::idle;
  // A peer's operation, which is kept once however often it arrives.
  std::optional<std::string_view> op_id;
  // The daemon's own broker, asked directly in place of over its socket.
  broker::Broker* broker = nullptr;
  // The sender has just found no address for the endpoint in the registry: it has no listener.
  bool unaddressed = false;
};

// What became of a message that waits in the spool in that window.
mail::Fate spooled_in(home::DeliveryWindow window);

// The fate of the road that took the message: typed, listened, spooled (spooled_idle_only or
// deferred, by its window), drained or duplicate. With none, that of the last road tried: the
// session's answer (see hosting::type_into_hosted), or not_hosted if there was no session to ask.
// Fails only when the spool does, and then the message has gone nowhere.
Result<mail::Fate> deliver(const Home& home, Roads order, const Parcel& parcel);

}  // namespace kiv::roads
