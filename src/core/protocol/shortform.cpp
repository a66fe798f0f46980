/*
 * Extracts message tags and seal requests from an agent's output. Both parsers use one scan that
 * pairs live openers with live closers from left to right, and each then drops the spans that lack
 * what it needs.
 */
#include "core/protocol/shortform.h"

#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/protocol/code_spans.h"

namespace kiv::protocol {
namespace {

struct Enclosed {
  // A view into the scanned text, which must outlive it.
  std::string_view text;
  bool closed;
};

// What stands between each live opener and the next live closer, or the end of the text.
std::vector<Enclosed> find_enclosed(std::string_view text, std::string_view opener,
                                    std::string_view closer) {
  const std::vector<Span> code = suppressed_spans(text);
  std::vector<Enclosed> found;
  std::size_t at = 0;
  while (const auto opened = find_live(text, opener, at, code)) {
    const std::size_t start = *opened + opener.size();
    const auto closed = find_live(text, closer, start, code);
    const std::size_t end = closed.value_or(text.size());
    found.push_back({text.substr(start, end - start), closed.has_value()});
    // Stepping over the closer keeps a closing ";;" from being taken as the next opener. After an
    // unclosed span `at` lies beyond the end of the text, and the next search starts there.
    at = end + closer.size();
  }
  return found;
}

std::vector<std::string> parse_targets(std::string_view list) {
  std::vector<std::string> targets;
  for (const std::string_view piece : text::split(list, ",")) {
    if (!text::is_blank(piece)) targets.emplace_back(text::trim(piece));
  }
  return targets;
}

}  // namespace

std::vector<ShortformTag> parse_tags(std::string_view text) {
  std::vector<ShortformTag> tags;
  for (const auto& [inner, closed] : find_enclosed(text, "@<", "@>")) {
    // Only the first space divides targets from text, so "@<ops, alice hi@>" goes to "ops" alone
    // and says "alice hi".
    const auto halves = text::split_once(inner, " ");
    if (!closed || !halves || text::is_blank(halves->after)) continue;
    auto targets = parse_targets(halves->before);
    if (!targets.empty()) tags.push_back({std::move(targets), std::string(halves->after)});
  }
  return tags;
}

std::vector<SealMintSpan> parse_seal_mints(std::string_view text) {
  std::vector<SealMintSpan> mints;
  for (const auto& [content, closed] : find_enclosed(text, ";;", ";;")) {
    if (!text::is_blank(content)) mints.push_back({std::string(content), !closed});
  }
  return mints;
}

}  // namespace kiv::protocol
