/*
 * Turns a message into the event text shown to a receiver. A body that is already a msg event is
 * parsed, another well-formed event passes unchanged or yields nothing, and the rest is wrapped as
 * the body of a new event. Each rebuilt event goes through compose_for, which sets the type and
 * the mnemonics itself and takes the trust warning from its caller.
 */
#include "core/mail/render.h"

#include "core/mail/monic_match.h"
#include "core/protocol/chunk.h"
#include "core/protocol/event.h"

namespace kiv::mail {
namespace {

using protocol::Attribute;
using protocol::ParsedEvent;

constexpr std::size_t max_line_bytes = 400;

// None for an event that is to pass unchanged.
std::optional<ParsedEvent> as_msg_event(std::string_view from, std::string_view body) {
  if (protocol::is_typed_event_envelope(body)) {
    auto event = protocol::parse_event(body);
    if (event && event->type() == protocol::msg_type) return event;
    if (protocol::is_well_formed_event(body)) return std::nullopt;
  }
  // Reached by plain text, and by a typed envelope that is neither a msg event nor well formed:
  // that one is wrapped whole, markup included.
  return ParsedEvent{{{"from", std::string(from)}}, std::string(body)};
}

bool is_the_senders_own(const Attribute& attribute) {
  return attribute.name != "type" && attribute.name != protocol::mnemonics_attr &&
         attribute.name != protocol::trust_warning_attr &&
         protocol::is_regular_attr_name(attribute.name);
}

std::string compose_for(const Home& home, const PerchName& receiver, const ParsedEvent& event,
                        std::optional<std::string_view> warning) {
  protocol::Attributes attributes = event.attributes;
  // Removed before the additions below, so that neither the mnemonics nor the warning can appear
  // twice. The type is handed to compose_typed_event separately.
  std::erase_if(attributes, [](const Attribute& one) { return !is_the_senders_own(one); });
  if (auto monics = matched_for_delivery(home, receiver, event.from().value_or(""), event.body)) {
    attributes.push_back({std::string(protocol::mnemonics_attr), *std::move(monics)});
  }
  if (warning) {
    attributes.push_back({std::string(protocol::trust_warning_attr), std::string(*warning)});
  }
  return protocol::compose_typed_event(protocol::msg_type, attributes, event.body);
}

}  // namespace

std::string render_event_whole_for(const Home& home, const PerchName& receiver,
                                   std::string_view from, std::string_view body) {
  const auto event = as_msg_event(from, body);
  if (!event) return std::string(body);
  // Passed along explicitly, since compose_for strips the attribute and would otherwise lose a
  // warning the event already carries.
  return compose_for(home, receiver, *event, event->attr(protocol::trust_warning_attr));
}

std::string render_parsed_for(const Home& home, const PerchName& receiver,
                              const ParsedEvent& event) {
  return compose_for(home, receiver, event, event.attr(protocol::trust_warning_attr));
}

std::vector<std::string> render_event_lines_for(const Home& home, const PerchName& receiver,
                                                std::string_view from, std::string_view body) {
  // Split only after composing, so the limit is applied to the markup and added attributes as well
  // as the body.
  return protocol::chunk_if_oversized(render_event_whole_for(home, receiver, from, body),
                                      max_line_bytes);
}

std::optional<std::string> render_event_whole_warned_for(const Home& home,
                                                         const PerchName& receiver,
                                                         std::string_view from,
                                                         std::string_view body,
                                                         std::string_view warning) {
  const auto event = as_msg_event(from, body);
  // Nothing, rather than the unchanged body, tells the caller that the warning was not attached.
  if (!event) return std::nullopt;
  return compose_for(home, receiver, *event, warning);
}

}  // namespace kiv::mail
