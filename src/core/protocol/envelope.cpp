/*
 * Cuts a context envelope into its two slices, looking for each tag pair on its own, so they may
 * stand in either order.
 */
#include "core/protocol/envelope.h"

#include <fmt/format.h>

#include "base/text/split.h"
#include "base/text/trim.h"

namespace kiv::protocol {

namespace {

// What stands between the first <tag> and the next </tag>, trimmed.
std::optional<std::string_view> extract_tag(std::string_view text, std::string_view tag) {
  const auto opened = text::split_once(text, fmt::format("<{}>", tag));
  if (!opened) return std::nullopt;
  // The closing tag is sought only after the opening one, so a stray one earlier is passed over.
  const auto closed = text::split_once(opened->after, fmt::format("</{}>", tag));
  if (!closed) return std::nullopt;
  return text::trim(closed->before);
}

}  // namespace

TwoSlice parse_two_slice(std::string_view text) {
  const TwoSlice tagged{extract_tag(text, live_context_tag),
                        extract_tag(text, project_context_tag)};
  // An empty pair still counts as tagged: its slice is "", not nothing.
  return tagged.live || tagged.project ? tagged : TwoSlice{.live = text::trim(text)};
}

}  // namespace kiv::protocol
