/*
 * Writes, reads and checks event text. All composing ends in compose, which escapes the body, with
 * a header whose values header_of has escaped. Reading goes through split_event, whose halves are
 * still escaped. parse_event is lenient and keeps whatever pairs it can find, while
 * is_well_formed_event is strict and allows nothing between them but spaces.
 * without_forged_authority and strip_receiver_composed_attrs do both: they parse what came in and
 * compose anew only if something has to change.
 */
#include "core/protocol/event.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/ascii.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/protocol/event_escape.h"

namespace kiv::protocol {
namespace {

constexpr std::string_view opening = "<EVENT";
constexpr std::string_view closing = "</EVENT>";

// Each pair brings its own leading space, so two headers can simply be joined and an empty list
// adds nothing.
std::string header_of(const Attributes& attributes) {
  std::string header;
  for (const auto& [name, value] : attributes) {
    header += fmt::format(" {}=\"{}\"", name, event_attr_escape(value));
  }
  return header;
}

// Takes the header as already escaped but the body as plain text; an escaped body would be escaped
// twice.
std::string compose(std::string_view header, std::string_view body) {
  const std::string escaped = event_body_escape(body);
  std::string event = fmt::format("{}{}>", opening, header);
  event.reserve(event.size() + escaped.size() + closing.size());
  event += escaped;
  event += closing;
  return event;
}

Attributes parse_header(std::string_view header) {
  Attributes attributes;
  // One for each opening of a value, so that the list grows once.
  std::size_t openings = 0;
  for (std::size_t at = header.find("=\""); at != std::string_view::npos;
       at = header.find("=\"", at + 2)) {
    ++openings;
  }
  attributes.reserve(openings);
  while (const auto start = text::split_once(header, "=\"")) {
    const auto end = text::split_once(start->after, "\"");
    // A value that never closes ends the parse, and the pairs read so far are kept.
    if (!end) break;
    // The name is the last word before the quote, so in "junk from" the first word is dropped.
    // Pairs need no space between them.
    const std::size_t name_at = start->before.find_last_of(" \t") + 1;  // npos + 1 is 0.
    const std::string_view name = text::trim(start->before.substr(name_at));
    // A value without a name is dropped but still consumed, so its content is not taken for
    // further pairs.
    if (!name.empty()) attributes.push_back({std::string(name), event_attr_unescape(end->before)});
    header = end->after;
  }
  return attributes;
}

bool is_receiver_composed(const Attribute& attribute) {
  return attribute.name == mnemonics_attr || attribute.name == trust_warning_attr;
}

// Eats one pair per round until only spaces are left, so an empty header passes.
bool is_well_formed_header(std::string_view header) {
  int types = 0;
  while (!text::trim_start(header, " ").empty()) {
    const auto name = text::split_once(header, "=\"");
    const auto value = name ? text::split_once(name->after, "\"") : std::nullopt;
    // A space must lead every pair: a="1"b="2" fails in the second round, where the rest starts
    // with b.
    if (!value || !header.starts_with(' ') || value->before.contains('<')) return false;
    const std::string_view word = text::trim_start(name->before, " ");
    // Also catches stray words, since "junk from" holds a space and is no regular name.
    if (!is_regular_attr_name(word)) return false;
    if (word == "type") ++types;
    header = value->after;
  }
  return types <= 1;
}

// Looks at the raw body, where an escaped bracket holds no "<" and so passes. A second closing tag
// inside the body does not.
bool is_well_formed_body(std::string_view body) {
  while (const auto tag = text::split_once(body, "<")) {
    if (!tag->after.starts_with("br>")) return false;
    body = tag->after;
  }
  return true;
}

}  // namespace

bool is_regular_attr_name(std::string_view name) {
  const auto is_regular = [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; };
  return !name.empty() && text::all_bytes(name, is_regular);
}

std::string compose_typed_event(std::string_view type, const Attributes& attributes,
                                std::string_view body) {
  // The type goes first because attr returns the first match, so a further type among the
  // attributes does not win.
  return compose(header_of({{"type", std::string(type)}}) + header_of(attributes), body);
}

std::string compose_msg_event(std::string_view from, std::string_view body) {
  return compose_msg_event_with(from, {}, body);
}

std::string compose_msg_event_with(std::string_view from, Attributes extra, std::string_view body) {
  extra.insert(extra.begin(), Attribute{"from", std::string(from)});
  return compose_typed_event(msg_type, extra, body);
}

std::string_view gate_user_msg_type(bool gating, const std::optional<EndpointType>& origin) {
  return gating && (!origin || origin->is_gateway()) ? user_msg_type : msg_type;
}

std::string without_forged_authority(std::string_view from, std::string_view body,
                                     const std::optional<EndpointType>& origin) {
  const auto event = parse_event(body);
  const Attribute claim{"type", std::string(user_msg_type)};
  // Counts over all attributes, not just the first type, so a claim hidden behind type="msg" is
  // found too. Values are compared unescaped.
  const bool poses = event && std::ranges::count(event->attributes, claim) > 0;
  // Gating is passed as on, so this check does not depend on any setting.
  const bool forged = poses && gate_user_msg_type(true, origin) != user_msg_type;
  // The whole posing text becomes the body, escaped, and so reads back as mere text.
  return forged ? compose_msg_event(from, body) : std::string(body);
}

std::optional<RawEvent> split_event(std::string_view text) {
  // No escaped value holds a ">", so the first one closes the tag.
  const auto halves = text::split_once(text, ">");
  if (!halves) return std::nullopt;
  const auto header = text::strip_prefix(halves->before, opening);
  // Tested only on what follows the first ">". If that was the closing tag's own, nothing is left
  // here to match and the text is no event.
  const auto body = text::strip_suffix(halves->after, closing);
  if (!header || !body) return std::nullopt;
  return RawEvent{*header, *body};
}

bool is_typed_event_envelope(std::string_view text) {
  return text.starts_with("<EVENT ") && text.ends_with(closing);
}

bool is_well_formed_event(std::string_view text) {
  // Stricter than parse_event from the start: white space around the event fails, and so does a
  // tag with no space after its name.
  if (!is_typed_event_envelope(text) || text.contains('\n') || text.contains('\r')) return false;
  const auto raw = split_event(text);
  return raw && is_well_formed_header(raw->header) && is_well_formed_body(raw->body);
}

std::optional<std::string_view> ParsedEvent::attr(std::string_view name) const {
  const auto found = std::ranges::find(attributes, name, &Attribute::name);
  if (found == attributes.end()) return std::nullopt;
  return found->value;
}

std::optional<ParsedEvent> parse_event(std::string_view text) {
  const auto raw = split_event(text::trim(text));
  if (!raw || raw->header.starts_with('-')) return std::nullopt;  // "<EVENT-PART" is no event.
  return ParsedEvent{parse_header(raw->header), event_body_unescape(raw->body)};
}

std::string strip_receiver_composed_attrs(std::string text) {
  const auto raw = is_typed_event_envelope(text) ? split_event(text) : std::nullopt;
  if (!raw) return text;
  // A cheap test that spares most texts the parse. The words may also stand inside a value, so a
  // hit settles nothing; the erase below decides.
  if (!raw->header.contains(mnemonics_attr) && !raw->header.contains(trust_warning_attr)) {
    return text;
  }

  Attributes attributes = parse_header(raw->header);
  if (std::erase_if(attributes, is_receiver_composed) == 0) return text;
  // Names are written back unescaped, so irregular ones must go before the header is rebuilt. An
  // event that loses no receiver's attribute keeps them, as it is returned above.
  std::erase_if(attributes, [](const Attribute& kept) { return !is_regular_attr_name(kept.name); });
  // The body is unescaped first because compose escapes it again. The type is still among the
  // attributes and needs no adding.
  return compose(header_of(attributes), event_body_unescape(raw->body));
}

}  // namespace kiv::protocol
