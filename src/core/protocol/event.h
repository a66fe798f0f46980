// Event text, the one line in which every message and notice reaches an agent:
//
//   <EVENT type="msg" from="alice">first line<br>second line</EVENT>
//
// Programs outside kiv parse these lines, so the form is fixed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/endpoint_type.h"

namespace kiv::protocol {

inline constexpr std::string_view msg_type = "msg";
inline constexpr std::string_view user_msg_type = "user-msg";

// Only the receiving side may add these two attributes.
inline constexpr std::string_view mnemonics_attr = "mnemonics-json";
inline constexpr std::string_view trust_warning_attr = "trust-warning";

struct Attribute {
  std::string name;   // Written as it stands: never outside input.
  std::string value;  // Not escaped.

  bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

// Letters, digits, "-" and "_": a parsed name that is safe to write again.
bool is_regular_attr_name(std::string_view name);

std::string compose_typed_event(std::string_view type, const Attributes& attributes,
                                std::string_view body);
std::string compose_msg_event(std::string_view from, std::string_view body);
std::string compose_msg_event_with(std::string_view from, Attributes extra, std::string_view body);

// "user-msg" when gating is on and a person is speaking: the sender is no endpoint, or a gateway.
// Otherwise "msg".
std::string_view gate_user_msg_type(bool gating, const std::optional<EndpointType>& origin);

// For a body that travels with no event around it. One that poses as a "user-msg", when no person
// is speaking, becomes the text of a "msg"; any other stays as it is.
std::string without_forged_authority(std::string_view from, std::string_view body,
                                     const std::optional<EndpointType>& origin);

// The two halves of an event as they stand in its text, still escaped.
struct RawEvent {
  std::string_view header;  // Between "<EVENT" and ">".
  std::string_view body;
};

// Nothing unless the text starts with "<EVENT", closes that tag and ends with "</EVENT>".
std::optional<RawEvent> split_event(std::string_view text);

// Whether the text starts with "<EVENT " and ends with "</EVENT>", without trimming.
bool is_typed_event_envelope(std::string_view text);

// Whether the text is one event on one line that every reader takes alike: its header is nothing
// but name="value" pairs, at most one of them a type, and its body holds no tag but "<br>".
bool is_well_formed_event(std::string_view text);

struct ParsedEvent {
  Attributes attributes;  // In order, with the type and any repeats.
  std::string body;

  // The value of the first attribute of that name. It borrows from this event.
  std::optional<std::string_view> attr(std::string_view name) const;
  std::optional<std::string_view> type() const { return attr("type"); }
  std::optional<std::string_view> from() const { return attr("from"); }

  bool operator==(const ParsedEvent&) const = default;
};

// Ignores white space around the event, and whatever in its header is no name="value" pair.
std::optional<ParsedEvent> parse_event(std::string_view text);

// Rebuilds an event that carries a receiver's attribute without it, and without any attribute of
// an irregular name. Any other text is handed back, uncopied if it was moved in.
std::string strip_receiver_composed_attrs(std::string text);

}  // namespace kiv::protocol
