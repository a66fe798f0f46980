// A message offered to be typed into an endpoint's session. The endpoint-input kind asks it over
// the socket; another handler of the daemon's, which has the message in hand, asks it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/home/spool.h"
#include "core/mail/fate.h"
#include "service/hosting/hosted_delivery.h"

namespace kiv::broker {

class Broker;

struct EndpointInput {
  std::string endpoint;
  std::string envelope;  // UTF-8, as it is to be typed.
  bool native = false;   // Typed even while the endpoint is active.
  // A message that already waits in the endpoint's spool, claimed by process `held_by`, which hands
  // its claim over when the message is taken.
  std::optional<home::SpoolId> spool_id;
  std::optional<std::uint32_t> held_by;
  // Of a message that is not in the spool yet: its sender, when the asker knows it. Otherwise it is
  // read from the envelope.
  std::optional<std::string> from;
};

// Typed; spooled where it is kept in the spool behind a line that a person has begun, to be typed
// once they end it; or else busy, no_translation or not_hosted, and the sender keeps the message.
// Any thread may ask.
mail::Fate take_endpoint_input(Broker& broker, EndpointInput input);

// Whether a message has the turn of the endpoint's session now: what waits in its spool is
// offered once that turn has passed, so that an offering before then finds it taken.
bool turn_is_taken(Broker& broker, std::string_view endpoint);

// How a handler of the daemon's offers this broker a message to type, for hosting's drain of a
// spool.
hosting::Typist typist_of(Broker& broker);

}  // namespace kiv::broker
