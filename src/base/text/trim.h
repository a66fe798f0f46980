// Taking things off the ends of a text. Every result borrows from the text given.
#pragma once

#include <optional>
#include <string_view>

namespace kiv::text {

// Without Unicode white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Without any of the given ASCII characters.
std::string_view trim(std::string_view text, std::string_view characters);
std::string_view trim_start(std::string_view text, std::string_view characters);
std::string_view trim_end(std::string_view text, std::string_view characters);

// Empty, or nothing but white space.
inline bool is_blank(std::string_view text) { return trim_start(text).empty(); }

// The rest of the text; nothing when it does not start, or end, that way.
std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view prefix);
std::optional<std::string_view> strip_suffix(std::string_view text, std::string_view suffix);

}  // namespace kiv::text
