// Where Markdown code lies in an agent's output. A marker inside code is only being shown, so an
// agent can explain a syntax without setting it off.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv::protocol {

// The bytes from `start` up to, and without, `end`.
struct Span {
  std::size_t start;
  std::size_t end;

  bool operator==(const Span&) const = default;
};

// The fenced blocks and inline code spans, in order; none overlap. An unclosed fence runs to the
// end of the text, while an inline span must close on its own line.
std::vector<Span> suppressed_spans(std::string_view text);

// The first position from `from` on at which the marker starts outside the text's spans.
std::optional<std::size_t> find_live(std::string_view text, std::string_view marker,
                                     std::size_t from, const std::vector<Span>& spans);

}  // namespace kiv::protocol
