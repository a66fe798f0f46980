// Fitting text into a listing. Lengths count scalar values, not bytes or terminal columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::text {

// The words, with one space between them.
std::string collapse_whitespace(std::string_view text);

// A text longer than `limit` is cut there, and "…" comes on top.
std::string ellipsize(std::string_view text, std::size_t limit);

// Filled up to `length` with spaces. A longer text is left whole.
std::string pad_end(std::string_view text, std::size_t length);

// The same in terminal columns, for a table that may hold wide letters: "日本" takes four.
std::string pad_end_columns(std::string_view text, std::size_t columns);

}  // namespace kiv::text
