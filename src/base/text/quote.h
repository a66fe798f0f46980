// Values written so that a reader sees exactly what they hold, on one line.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::text {

// "a\n". Backslash and the quote are escaped, as are \0, \t, \r and \n; whatever else would not
// show is written \u{1b}, and a byte that is no UTF-8 \xFF.
std::string quote(std::string_view text);

// '\t', with the same escapes.
std::string quote_char(char32_t c);

// For showing text from an agent or a peer on a terminal: whatever could move the cursor, start an
// escape sequence or turn the reading direction is escaped as above, and nothing else is.
std::string escape_controls(std::string_view text);

// 3, true.
template <std::integral T>
std::string quote(T value) {
  if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else {
    static_assert(!std::same_as<T, char> && !std::same_as<T, char32_t>, "use quote_char");
    return std::to_string(value);
  }
}

template <class T>
std::string quote(const std::vector<T>& items);

// Some(3), Some("a"), None.
template <class T>
std::string quote(const std::optional<T>& value) {
  return value ? "Some(" + quote(*value) + ")" : "None";
}

// ["a", "b"].
template <class T>
std::string quote(const std::vector<T>& items) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ", ";
    out += quote(item);
  }
  return out + "]";
}

}  // namespace kiv::text
