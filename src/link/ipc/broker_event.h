// Whatever a client can read from the broker, decoded:
//
//   if (const auto* output = std::get_if<CodedOutputEvent>(&event)) ...
#pragma once

#include <variant>

#include "link/ipc/control_messages.h"  // IWYU pragma: export
#include "link/ipc/frame.h"
#include "link/ipc/net_messages.h"      // IWYU pragma: export
#include "link/ipc/pairing_messages.h"  // IWYU pragma: export
#include "link/ipc/seal_messages.h"     // IWYU pragma: export
#include "link/ipc/session_events.h"    // IWYU pragma: export
#include "link/ipc/session_messages.h"  // IWYU pragma: export

namespace kiv::ipc {

// Any other kind stays the Envelope that it came in. Output is a CodedOutputEvent, or an
// OutputEvent when it came in a raw frame.
using BrokerEvent =
    std::variant<Envelope, CodedOutputEvent, NetStreamData, NetStreamEof, AppliedEvent, SizeEvent,
                 DisplacedEvent, ViewerEvictedEvent, ExitEvent, ErrorEvent, SubscribedReply,
                 Spawned, SpawnConflict, SessionsReply, BroughtUpReply, SealCeremonyReply,
                 SealCeremonyOpenEvent, SealCeremonyResultEvent, NetStatusReply, NetDialed,
                 NetDialSubmitted, NetStreamOpened, NetSent, NetStreamsReply, NetPresenceEvent,
                 PairJoinReply, MetMember, OutputEvent, NetStreamKeysGranted, NetStreamKeysLapsed,
                 NetStreamOutputGranted, NetStreamOutputLapsed>;

// Fails with invalid_data when the payload is not what its kind says.
Result<BrokerEvent> decode_event(Envelope envelope);

}  // namespace kiv::ipc
