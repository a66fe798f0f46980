// Cutting a text into pieces, which borrow from it, and putting pieces together.
// A separator is never empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::text {

using Pieces = std::vector<std::string_view>;

// Keeps empty pieces, so there is always one more piece than there are separators.
Pieces split(std::string_view text, std::string_view separator);

// The words between runs of Unicode white space.
Pieces split_whitespace(std::string_view text);

// The lines without their "\n" or "\r\n". A final line ending starts no further line.
Pieces lines(std::string_view text);

// The first of lines(); empty for the empty text.
std::string_view first_line(std::string_view text);

struct Halves {
  std::string_view before;
  std::string_view after;
};

// What stands around the first, or the last, separator.
std::optional<Halves> split_once(std::string_view text, std::string_view separator);
std::optional<Halves> rsplit_once(std::string_view text, std::string_view separator);

// The pieces, of any type that a string_view can be made from, with the separator between them.
template <class Range = Pieces>
std::string join(const Range& pieces, std::string_view separator) {
  std::string out;
  std::string_view gap;
  for (const auto& piece : pieces) {
    out += gap;
    out += std::string_view(piece);
    gap = separator;
  }
  return out;
}

// One pass from the left; what was put in is not looked at again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

std::string repeat(std::string_view text, std::size_t times);

}  // namespace kiv::text
