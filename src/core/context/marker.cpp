/*
 * Reads and writes the marker on a context file's first line, and decides by it which of two
 * copies wins. Parsing takes the words in any order, while render puts them in a fixed one, so a
 * marker that is read and written again comes out in a single form. decide_merge looks at the
 * version vectors alone, not at the times or sources.
 */
#include "core/context/marker.h"

#include "base/text/number.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"

namespace kiv::context {
namespace {

// Both ends are needed, and they may not overlap: "<!-->" leaves ">" after the opening, which has
// no "-->" to strip.
std::optional<std::string_view> comment_body(std::string_view line) {
  const auto opened = text::strip_prefix(text::trim(line), "<!--");
  return opened ? text::strip_suffix(*opened, "-->") : std::nullopt;
}

// The value of the last word that begins with the key.
std::optional<std::string_view> value_of(const text::Pieces& words, std::string_view key) {
  std::optional<std::string_view> value;
  for (const std::string_view word : words) {
    if (word.starts_with(key)) value = word.substr(key.size());
  }
  return value;
}

}  // namespace

std::optional<Marker> Marker::parse(std::string_view line) {
  const text::Pieces words = text::split_whitespace(comment_body(line).value_or(""));
  const auto source = value_of(words, "kiv:source=");
  const auto routed_at = text::parse_unsigned(value_of(words, "kiv:routed_at_ms=").value_or(""));
  // A missing source differs from both names, so it is refused here as well.
  if ((source != "direct" && source != "llm") || !routed_at) return std::nullopt;
  return Marker{.source = source == "direct" ? MarkerSource::direct : MarkerSource::llm,
                .routed_at_ms = *routed_at,
                .node = std::optional<std::string>(value_of(words, "kiv:node=")),
                .vector = VersionVector::parse(value_of(words, "kiv:vector=").value_or(""))};
}

std::optional<Marker> Marker::parse_content(std::string_view content) {
  // Bytes that are not UTF-8 are replaced, so they spoil only the word they stand in and not the
  // whole marker.
  return parse(text::utf8_lossy(text::first_line(content)));
}

std::string Marker::render() const {
  std::string line = fmt::format("<!-- kiv:source={} kiv:routed_at_ms={}",
                                 source == MarkerSource::direct ? "direct" : "llm", routed_at_ms);
  // A node that is present but empty is still written, which keeps it distinct from none.
  if (node) line += " kiv:node=" + *node;
  if (!vector.counters.empty()) line += " kiv:vector=" + vector.render();
  return line + " -->";
}

MergeDecision decide_merge(const std::optional<Marker>& local, const Marker& incoming) {
  if (!local) return MergeDecision::take_incoming;
  // The incoming copy comes first, so newer means that it is ahead. With a:2,b:1 here and a:1,b:2
  // coming in, neither is, and that is a conflict.
  const VectorOrder order = VersionVector::compare(incoming.vector, local->vector);
  if (order == VectorOrder::newer) return MergeDecision::take_incoming;
  return order == VectorOrder::older ? MergeDecision::keep_local : MergeDecision::conflict;
}

}  // namespace kiv::context
