// Event text as an agent's hook or a peer hands it over. An event that parses is composed again
// from its parts, and that parses to the same event, but for its line endings.
#include "core/protocol/event.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"

using namespace kiv;

namespace {

// Composing writes every line ending as one line feed.
std::string with_line_feeds(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\r') {
      out += text[at];
    } else if (at + 1 == text.size() || text[at + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)protocol::split_event(text);
  (void)protocol::is_typed_event_envelope(text);
  const bool well_formed = protocol::is_well_formed_event(text);
  (void)protocol::strip_receiver_composed_attrs(std::string(text));

  const auto event = protocol::parse_event(text);
  if (well_formed) FUZZ_CHECK(event.has_value());
  if (!event) return 0;
  const auto type = event->type();
  if (!type) return 0;
  protocol::Attributes others;
  for (const auto& attribute : event->attributes) {
    if (attribute.name != "type" && protocol::is_regular_attr_name(attribute.name)) {
      others.push_back(attribute);
    }
  }
  const std::string composed = protocol::compose_typed_event(*type, others, event->body);
  const auto again = protocol::parse_event(composed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type() == with_line_feeds(*type));
  FUZZ_CHECK(again->body == with_line_feeds(event->body));
  return 0;
}
