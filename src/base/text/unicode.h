// Unicode classes, case and terminal widths. Nothing here looks at the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::text {

// The White_Space property.
bool is_whitespace(char32_t c);
// C0, DEL and C1.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }
// A letter or a number of any script.
bool is_alphanumeric(char32_t c);
// False for controls, format characters, separators other than the space, and what is private or
// unassigned.
bool is_printable(char32_t c);
// A mark that draws on the character before it.
bool is_combining(char32_t c);

// The full mapping: the result can be longer, and a sigma that ends a word becomes "ς".
std::string to_lower(std::string_view text);
// Whether the lower-cased text holds the lower-cased part.
bool contains_ignoring_case(std::string_view text, std::string_view part);

// Terminal columns: 0, 1 or 2 for a scalar value (0 for a control), and their sum for a text.
int width(char32_t c);
std::size_t width(std::string_view text);

}  // namespace kiv::text
