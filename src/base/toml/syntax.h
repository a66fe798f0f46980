// Private to this module: toml++, and what it takes to find keys in text that it refused.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/toml/read_error.h"
#include "base/toml/value.h"

namespace kiv::toml::syntax {

inline constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// An error is in the library's words, and points where the library stopped.
ReadResult<Value> parse(std::string_view document);

// The first of the characters from `from` on that stands outside quotes, or the text's size.
std::size_t find_unquoted(std::string_view text, std::string_view characters, std::size_t from);

}  // namespace kiv::toml::syntax
