// ASCII classes and case. Nothing here looks at the locale, and other bytes are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace kiv::text {

// Each takes a byte or a scalar value.
constexpr bool is_ascii(char32_t c) { return c < 0x80; }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_alpha(char32_t c) { return is_ascii_lower(c) || is_ascii_upper(c); }
constexpr bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_control(char32_t c) { return c < 0x20 || c == 0x7f; }
constexpr bool is_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether every byte is in the class; true of the empty text.
constexpr bool all_bytes(std::string_view text, auto in_class) {
  for (const char c : text) {
    if (!in_class(c)) return false;
  }
  return true;
}

constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 32) : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace kiv::text
