// A delivered message as its receiver is shown it: one event, with what only the receiving side may
// add. The body is plain text or an event.
//
// A "msg" event is given the receiver's matching monics. It keeps its trust warning: whatever a
// sender wrote there was removed where the message entered, so this node put it on. An event of
// another type passes unchanged if it is well formed; any other text is the body of a "msg".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "core/protocol/event.h"

namespace kiv::mail {

std::string render_event_whole_for(const Home& home, const PerchName& receiver,
                                   std::string_view from, std::string_view body);

// The same, for a message event whose parsed form its sender has in hand.
std::string render_parsed_for(const Home& home, const PerchName& receiver,
                              const protocol::ParsedEvent& event);

// The same, cut into parts when it is longer than a listener's reader may take in one line.
std::vector<std::string> render_event_lines_for(const Home& home, const PerchName& receiver,
                                                std::string_view from, std::string_view body);

// With this trust warning in place of any other. None for an event that passes unchanged, and so
// cannot carry one.
std::optional<std::string> render_event_whole_warned_for(const Home& home,
                                                         const PerchName& receiver,
                                                         std::string_view from,
                                                         std::string_view body,
                                                         std::string_view warning);

}  // namespace kiv::mail
