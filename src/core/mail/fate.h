// What became of a message. The road that took it or turned it away says so in these words, and
// they travel as they are: from the spool and the broker, over the broker's socket and the peer
// stream, up to the sender's verdict, where courier::render gives them their one wording.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/fwd.h"

namespace kiv::mail {

enum class Fate : std::uint8_t {
  // Taken: the endpoint has the message, or its spool keeps it.
  typed,              // Into the endpoint's hosted session.
  listened,           // By its listener.
  delivered,          // Typed in or listened to, on another node, which tells no more.
  drained,            // Spooled, and typed in from the spool at once.
  spooled,            // In its spool, to wait for the endpoint.
  spooled_idle_only,  // The same, for a session that is idle.
  deferred,           // The same, for the session's next turn.
  duplicate,          // A copy of an operation that was kept before: the first one counts.

  // Not taken, and nothing kept.
  refused,         // By the access gate of the node that hosts the endpoint.
  no_perch,        // The node that was asked has no endpoint by that name.
  not_listening,   // Nothing here takes it: no session, listener or spool of this node's.
  unknown,         // Nothing by that name exists, here or on any node in view.
  excluded,        // This node's own visibility settings hide the endpoint.
  ambiguous,       // The name means more than one endpoint.
  not_hosted,      // No hosted session to type it into, or the broker cannot be reached.
  busy,            // The hosted session is in the middle of a turn.
  no_translation,  // The hosted session has no working translation program.
  too_large,       // Too large ever to be typed into a session.
  not_typed,       // It was to be typed in now or go nowhere, and was not.
  empty,           // There was nothing to send.
  empty_ring,      // The same, of a ring.
  failed,          // Nothing was sent.
  stopped,         // The sender's own step stopped it before it went.
  attachment_refused,

  // Sent to another node, and not known to be taken.
  unconfirmed,  // The node gave no fate: it may be offline, or too old to tell.
  peer_silent,  // The node took the message and never answered in time.
  broken_off,   // It may have reached the node before the exchange broke off: the detail says.
  unreached,    // It did not reach the node: nothing was sent.
};

// Most fates are the whole story. Where one is not, the detail says why or what, in words fit to be
// shown as they are.
struct Outcome {
  Fate fate = Fate::failed;
  std::string detail;
};

// The endpoint has the message, or its spool keeps it. A duplicate counts: its first copy was.
bool is_taken(Fate fate);

// The endpoint has it, or may have: it went to another node, which did not say what became of it,
// or may have gone.
bool may_be_taken(Fate fate);

// Each fate by its own name.
const json::Names<Fate>& shape_of(json::For<Fate>);

}  // namespace kiv::mail
