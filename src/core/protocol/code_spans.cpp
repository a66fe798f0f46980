/*
 * Finds Markdown code in a text and searches for a marker outside it. suppressed_spans walks the
 * text line by line: a line that starts with a fence swallows everything through its closing line,
 * and any other line is searched for inline runs. The spans come out sorted and disjoint, which
 * find_live needs for its binary search. They are byte positions, so they fit only the text they
 * were made from.
 */
#include "core/protocol/code_spans.h"

#include <algorithm>

#include "base/text/trim.h"

namespace kiv::protocol {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t shortest_fence = 3;

// The search gives npos when nothing but backticks is left, hence the cap: "```" gives 3 and an
// empty text 0.
std::size_t leading_backticks(std::string_view text) {
  return std::min(text.find_first_not_of('`'), text.size());
}

// With its line feed.
std::string_view line_at(std::string_view text, std::size_t start) {
  const std::size_t feed = text.find('\n', start);
  // A last line without a feed runs to the end of the text. For any start inside the text the line
  // holds at least one byte, so the loops that add its size always move on.
  return text.substr(start, feed == npos ? npos : feed + 1 - start);
}

std::size_t fence_length(std::string_view line) {
  return leading_backticks(text::trim_start(line));
}

// The end of the first line from `at` on that closes a fence of that length, or of the text.
std::size_t fence_end(std::string_view text, std::size_t at, std::size_t length) {
  while (at < text.size()) {
    const std::string_view line = line_at(text, at);
    at += line.size();
    // A longer fence closes too, a shorter one does not: a block opened with four backticks can
    // show lines of three. The closing line is already counted in `at`, so it belongs to the
    // block.
    if (fence_length(line) >= length) break;
  }
  return at;
}

// The end of the first run of exactly `length` backticks from `at` on.
std::optional<std::size_t> closing_run_end(std::string_view line, std::size_t at,
                                           std::size_t length) {
  // Each run is measured whole, so a single backtick never matches half of a double one: in
  // "`a``b`" the run at 2 is skipped and the one at 5 closes, giving 6.
  while ((at = line.find('`', at)) != npos) {
    const std::size_t run = leading_backticks(line.substr(at));
    at += run;
    if (run == length) return at;
  }
  return std::nullopt;
}

void add_inline_spans(std::vector<Span>& spans, std::string_view line, std::size_t offset) {
  for (std::size_t at = line.find('`'); at != npos; at = line.find('`', at)) {
    const std::size_t length = leading_backticks(line.substr(at));
    const auto end = closing_run_end(line, at + length, length);
    if (end) spans.push_back({offset + at, offset + *end});
    // Without a partner only the opening run is skipped, so later runs may still pair up: "``a`b`"
    // gives the span from 3 to 6.
    at = end.value_or(at + length);
  }
}

bool lies_in(const std::vector<Span>& spans, std::size_t position) {
  // Finds the first span that ends after the position. As the end is exclusive, a span from 3 to 6
  // holds 5 but not 6.
  const auto span = std::ranges::upper_bound(spans, position, {}, &Span::end);
  return span != spans.end() && span->start <= position;
}

}  // namespace

std::vector<Span> suppressed_spans(std::string_view text) {
  std::vector<Span> spans;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view line = line_at(text, at);
    if (const std::size_t length = fence_length(line); length >= shortest_fence) {
      spans.push_back({at, fence_end(text, at + line.size(), length)});
      at = spans.back().end;
    } else {
      add_inline_spans(spans, line, at);
      at += line.size();
    }
  }
  return spans;
}

std::optional<std::size_t> find_live(std::string_view text, std::string_view marker,
                                     std::size_t from, const std::vector<Span>& spans) {
  // Only the marker's first byte is tested, so one that starts before a span and reaches into it
  // is live.
  for (; (from = text.find(marker, from)) != npos; from += marker.size()) {
    if (!lies_in(spans, from)) return from;
  }
  return std::nullopt;
}

}  // namespace kiv::protocol
