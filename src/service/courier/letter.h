// A message that has passed the gate and is ready to travel.
#pragma once

#include <optional>
#include <string>

#include "base/os/clock.h"
#include "core/home/caller.h"
#include "core/protocol/event.h"
#include "service/courier/send.h"

namespace kiv::courier {

struct Letter {
  PerchName target;  // The address as one name. A qualified one has no perch on this node.
  home::Caller caller;
  std::string from;   // What the message names as its sender.
  std::string event;  // Or plain text, when there is nothing to add to the body. May be empty.
  // The event as it was composed, which nobody on its way parses again. None for plain text.
  std::optional<protocol::ParsedEvent> parsed;
  std::optional<std::string> seal_token;
};

// Mints the message's short id, and gives the letter its event, fit for any road as it stands.
void compose_event(const Home& home, const SendRequest& request, Letter& letter,
                   const std::optional<std::string>& attachments = std::nullopt);

// Whose I/O log holds it as sent: its proven author, or else the sender that it names.
const std::string& author_of(const Letter& letter);

// Logs it as sent, in its author's I/O log.
void log_sent(const Home& home, const Letter& letter, const os::Clock& clock = os::system_clock());

// It has no perch here, and route() takes it to the node that hosts its target.
bool goes_to_another_node(const Home& home, const SendRequest& request, const Letter& letter,
                          const SendContext& context);

// Tries the roads in order.
Verdict route(const Home& home, const SendRequest& request, const Letter& letter,
              const SendContext& context = {});

// A bare id is its own perch name, and so is a qualified address that means an endpoint of this
// node (remote::names_this_node). Another qualified address has no perch here, but is one name
// still.
PerchName perch_name_of(const Home& home, const protocol::Address& address);

}  // namespace kiv::courier
